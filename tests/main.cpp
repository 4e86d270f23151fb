#include <gtest/gtest.h>

#include "api.h"

// The tests link the library's objects statically, so the load-time setup
// that the shared library does in its entry point runs here.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    vkr::LibraryAttach();
    int rc = RUN_ALL_TESTS();
    vkr::LibraryDetach();
    return rc;
}
