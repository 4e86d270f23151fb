#include <gtest/gtest.h>

#include "api.h"

#if defined(__SANITIZE_THREAD__)
// The fork tests start threads in a child of this multithreaded process
// (a handle the child opens itself), which ThreadSanitizer refuses unless
// told otherwise.
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
#endif

// The tests link the library's objects statically, so the load-time setup
// that the shared library does in its entry point runs here.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    vkr::LibraryAttach();
    int rc = RUN_ALL_TESTS();
    vkr::LibraryDetach();
    return rc;
}
