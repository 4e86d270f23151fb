// The seventeen library functions behind the exported names. Each is
// called by its exported wrappers only, which turn any escaping C++
// exception into a result code.
#pragma once

#include <cstdint>

#include "velkor.h"

namespace vkr::api {

#define VKR_FUNCTION(ret, name, bytes, params, args, vbargs) ret name params;
#include "exports_table.h"
#undef VKR_FUNCTION

}  // namespace vkr::api

namespace vkr {
// Process attach and detach of the library (socket library, fault guards).
void LibraryAttach();
void LibraryDetach();
}  // namespace vkr
