#include <gtest/gtest.h>

#include <sys/resource.h>

#include "api.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A thousand connections need both ends' descriptors in this process.
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    // The end-to-end tests link the client library's objects statically.
    vkr::LibraryAttach();
    const int rc = RUN_ALL_TESTS();
    vkr::LibraryDetach();
    return rc;
}
