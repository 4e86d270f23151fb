// Every DLL and program of a Windows build carries a version resource with
// the project version, so Explorer's Properties page and installers show
// what is installed. Read back here as Windows reads it, from the files
// next to the test program.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "velkor.h"

namespace {

// Builds the path of `name` in the test program's directory: everything up to and including the
// last backslash or slash of the executable's path, or just the name when there is none.
std::wstring Beside(const wchar_t *name) {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The count GetModuleFileNameW returns, not a terminator, bounds the copy.
    std::wstring path(exe, n);
    const std::size_t slash = path.find_last_of(L"\\/");
    return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + name;
}

// Widens byte by byte, so each char becomes the wchar_t of the same value; enough for ASCII text
// such as the version string.
std::wstring Wide(const char *s) { return std::wstring(s, s + std::strlen(s)); }

// version.dll's functions, looked up at run time so that the test program
// needs no import library beyond the ones it has.
struct VersionApi {
    // Members initialise in declaration order, so dll is loaded before the three lookups use it;
    // the test checks all three pointers before calling any.
    HMODULE dll = LoadLibraryW(L"version.dll");
    decltype(&GetFileVersionInfoSizeW) size =
        reinterpret_cast<decltype(&GetFileVersionInfoSizeW)>(reinterpret_cast<void *>(GetProcAddress(dll, "GetFileVersionInfoSizeW")));
    decltype(&GetFileVersionInfoW) info =
        reinterpret_cast<decltype(&GetFileVersionInfoW)>(reinterpret_cast<void *>(GetProcAddress(dll, "GetFileVersionInfoW")));
    decltype(&VerQueryValueW) query =
        reinterpret_cast<decltype(&VerQueryValueW)>(reinterpret_cast<void *>(GetProcAddress(dll, "VerQueryValueW")));
    // api lives to the end of the test body, so the library is freed only after the last call
    // through the pointers.
    ~VersionApi() {
        if (dll) FreeLibrary(dll);
    }
};

// One file to check: its name beside the test program, the VS_FIXEDFILEINFO file type it must
// report, and whether its absence fails or skips.
struct Expected {
    const wchar_t *file;
    DWORD type;
    bool required;  // velkor.exe is left out of builds without the client
};

// Lets gtest print a parameter as its file name, narrowing each wide character to a char.
void PrintTo(const Expected &e, std::ostream *os) {
    for (const wchar_t *c = e.file; *c; ++c) *os << char(*c);
}

class VersionResource : public ::testing::TestWithParam<Expected> {};

TEST_P(VersionResource, CarriesTheProjectVersion) {
    const Expected &e = GetParam();
    const std::wstring path = Beside(e.file);
    // A missing required file fails the test; a missing optional one skips it.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (e.required) FAIL() << "not built next to the test program";
        GTEST_SKIP() << "not built";
    }
    VersionApi api;
    ASSERT_TRUE(api.size && api.info && api.query) << "version.dll cannot be loaded";
    DWORD ignored = 0;
    // Zero means the file carries no version resource; otherwise this is the size of the block
    // read next.
    const DWORD bytes = api.size(path.c_str(), &ignored);
    ASSERT_GT(bytes, 0u) << "no version resource";
    std::vector<char> block(bytes);
    ASSERT_TRUE(api.info(path.c_str(), 0, bytes, block.data()));

    void *p = nullptr;
    UINT len = 0;
    // "\\" queries the root block, the fixed VS_FIXEDFILEINFO.
    ASSERT_TRUE(api.query(block.data(), L"\\", &p, &len));
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(p);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Major in the high 16 bits and minor in the low ones: version 1.4.2 gives 0x00010004 here and
    // 0x00020000 in the low word below.
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(VELKOR_VERSION_MAJOR) << 16 | VELKOR_VERSION_MINOR);
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(VELKOR_VERSION_PATCH) << 16);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, e.type);

    // Looks up a string in the US English, Unicode string table; a missing or empty value reads as
    // "(missing)", so the checks below fail with a readable message.
    auto text = [&](const wchar_t *key) -> std::wstring {
        const std::wstring q = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        void *v = nullptr;
        UINT n = 0;
        if (!api.query(block.data(), q.c_str(), &v, &n) || n == 0) return L"(missing)";
        return std::wstring(static_cast<const wchar_t *>(v));
    };
    const std::wstring version = Wide(VELKOR_VERSION_STRING);
    EXPECT_EQ(text(L"ProductName"), L"Velkor");
    EXPECT_EQ(text(L"ProductVersion"), version);
    EXPECT_EQ(text(L"FileVersion"), version);
    EXPECT_EQ(text(L"OriginalFilename"), e.file);
    EXPECT_NE(text(L"FileDescription"), L"(missing)");
    EXPECT_NE(text(L"LegalCopyright").find(L"MIT"), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, VersionResource,
                         ::testing::Values(Expected{L"VELKOR.dll", VFT_DLL, true},
                                           Expected{L"velkor-sim.exe", VFT_APP, true},
                                           Expected{L"velkor.exe", VFT_APP, false}),
                         [](const ::testing::TestParamInfo<Expected> &info) {
                             // Keeps letters and digits and turns everything else into '_', as
                             // test names need: velkor-sim.exe becomes velkor_sim_exe.
                             std::string name;
                             for (const wchar_t *c = info.param.file; *c; ++c)
                                 name += (std::isalnum(*c) ? char(*c) : '_');
                             return name;
                         });

}  // namespace
