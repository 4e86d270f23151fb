// A file in the test's temporary directory, removed afterwards (POSIX).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace vkrtest {

class TempFile {
public:
    explicit TempFile(const std::string &text) {
        std::string tmpl = ::testing::TempDir() + "velkor-test-XXXXXX";
        const int fd = ::mkstemp(tmpl.data());
        if (fd < 0) throw std::runtime_error("mkstemp");
        ::close(fd);
        path_ = tmpl;
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vkrtest
