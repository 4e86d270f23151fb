// The parts of the thread object that every platform shares.
#include "platform/os.h"

namespace vkr::os {

Thread::Thread() = default;

Thread::~Thread() { Join(); }

uint32_t Thread::RunBody() {
    const uint32_t code = Execute();
    exitCode = code;
    return code;
}

}  // namespace vkr::os
