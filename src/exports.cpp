// The exported names: VKR_ (cdecl), _VKR_ (the same entry point) and
// VBVKR_ (stdcall on 32-bit Windows, the same entry point elsewhere).
// No C++ exception crosses this boundary.
#include <new>
#include <type_traits>

#include "api.h"
#include "platform/guard.h"
#include "platform/os.h"

namespace vkr {

void LibraryAttach() {
    os::SocketLibraryStart();  // a failed start shows later as 1222 from VKR_Connect
    guard::Init();
}

void LibraryDetach() {
    guard::Shutdown();
    os::SocketLibraryCleanup();
}

}  // namespace vkr

namespace {

// What an exported entry returns when a C++ exception escapes a function:
// anything thrown inside a command can only be exhaustion of memory.
uint32_t Escaped(uint32_t *) { return VKR_ERROR_NOT_ENOUGH_MEMORY; }
VKR_HANDLE Escaped(VKR_HANDLE *) {
    vkr::os::SetLastErrorValue(VKR_ERROR_NO_NETWORK);
    return nullptr;
}

// Bytes an argument takes on the 32-bit stack: one slot of 4 bytes for a
// pointer or an integer of up to 32 bits.
template <class T>
constexpr int StackSlot() {
    return std::is_pointer<T>::value ? 4 : static_cast<int>((sizeof(T) + 3) / 4 * 4);
}
template <class F>
struct StackBytes;
template <class R, class... A>
struct StackBytes<R(A...)> {
    static constexpr int value = (0 + ... + StackSlot<A>());
};

}  // namespace

#define VKR_ALIAS(target) __attribute__((alias(target)))

// The cdecl entry VKR_<name>, and _VKR_<name> as a second name for it.
// velkor.h declares both: a definition here that differs from it in any
// parameter does not compile.
#define VKR_CDECL_ENTRY(ret, name, params, args)                        \
    extern "C" ret VKR_CDECL VKR_##name params {                        \
        try {                                                           \
            return vkr::api::name args;                                 \
        } catch (...) {                                                 \
            return Escaped(static_cast<ret *>(nullptr));                \
        }                                                               \
    }                                                                   \
    extern "C" ret VKR_CDECL _VKR_##name params VKR_ALIAS("VKR_" #name);

#if defined(_WIN32) && !defined(_WIN64)
// 32-bit Windows: the VBVKR_ names are stdcall functions of their own.
#define VKR_VB_ENTRY(ret, name, params, vbargs) \
    extern "C" ret VKR_STDCALL VBVKR_##name params { return VKR_##name vbargs; }
#else
#define VKR_VB_ENTRY(ret, name, params, vbargs) extern "C" ret VBVKR_##name params VKR_ALIAS("VKR_" #name);
#endif

#define VKR_FUNCTION(ret, name, bytes, params, args, vbargs)                                       \
    static_assert(StackBytes<ret params>::value == (bytes), "stdcall bytes of VBVKR_" #name);     \
    VKR_CDECL_ENTRY(ret, name, params, args)                                                       \
    VKR_VB_ENTRY(ret, name, params, vbargs)
#include "exports_table.h"
#undef VKR_FUNCTION

#if !defined(_WIN32)
extern "C" uint32_t VKR_GetLastError(void) { return vkr::os::LastErrorValue(); }
#endif
