// The header's result table and version macros, from C++ and from C.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "child.h"
#include "velkor.h"

extern "C" {
const char *c_result_name(uint32_t code);
const char *c_result_text(uint32_t code);
const char *c_version_string(void);
}

namespace {

struct Entry {
    uint32_t code;
    uint32_t macro;  // the VKR_ERROR_ macro of the same name
    const char *name;
    const char *text;
};

#define VKR_TEST_ENTRY(code, name, text) {code, VKR_##name, #name, text},
const Entry kTable[] = {VKR_RESULT_TABLE(VKR_TEST_ENTRY)};
#undef VKR_TEST_ENTRY

TEST(ResultTable, EveryCodeMatchesItsMacroAndHasANameAndASentence) {
    for (uint32_t code : {VKR_ERROR_SUCCESS, VKR_ERROR_FILE_NOT_FOUND, VKR_ERROR_ACCESS_DENIED,
                          VKR_ERROR_INVALID_HANDLE, VKR_ERROR_NOT_ENOUGH_MEMORY, VKR_ERROR_INVALID_DATA,
                          VKR_ERROR_BAD_LENGTH, VKR_ERROR_READ_FAULT, VKR_ERROR_BAD_NET_RESP,
                          VKR_ERROR_INVALID_ADDRESS, VKR_ERROR_NOACCESS, VKR_ERROR_NO_NET_OR_BAD_PATH,
                          VKR_ERROR_NO_NETWORK, VKR_ERROR_INVALID_INDEX, VKR_ERROR_TIMEOUT, VKR_ERROR_NOT_CONNECTED})
        EXPECT_STRNE(vkr_result_name(code), "UNKNOWN") << "code " << code << " is missing from the table";
    std::set<uint32_t> codes;
    for (const Entry &e : kTable) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.code, e.macro);
        EXPECT_TRUE(codes.insert(e.code).second) << "code twice in the table";
        EXPECT_STREQ(vkr_result_name(e.code), e.name);
        EXPECT_STREQ(vkr_result_text(e.code), e.text);
        EXPECT_STREQ(c_result_name(e.code), e.name);
        EXPECT_STREQ(c_result_text(e.code), e.text);
        const std::string text = e.text;
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(text[0]))) << "a lower-case sentence";
        EXPECT_NE(text.back(), '.') << "no final period";
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
}

TEST(ResultTable, UnknownCodes) {
    for (uint32_t code : {1u, 3u, 59u, 1223u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(vkr_result_name(code), "UNKNOWN") << code;
        EXPECT_STREQ(c_result_name(code), "UNKNOWN") << code;
        EXPECT_STREQ(vkr_result_text(code), "unknown result code") << code;
    }
    EXPECT_STREQ(vkr_result_name(1460), "ERROR_TIMEOUT");
}

TEST(Version, MacrosAgreeWithTheStringAndThePrograms) {
    const std::string expected = std::to_string(VELKOR_VERSION_MAJOR) + "." + std::to_string(VELKOR_VERSION_MINOR) +
                                 "." + std::to_string(VELKOR_VERSION_PATCH);
    EXPECT_EQ(expected, VELKOR_VERSION_STRING);
    EXPECT_STREQ(c_version_string(), VELKOR_VERSION_STRING);
    EXPECT_EQ(expected, VELKOR_PROJECT_VERSION) << "the CMake project version";

    const auto cli = clitest::Velkor({"--version"});
    EXPECT_EQ(cli.exit, 0);
    EXPECT_EQ(cli.out, "velkor " + expected + "\n");

    clitest::Child sim({VELKOR_SIM_PATH, "--version"});
    EXPECT_EQ(sim.ExitCode(), 0);
    EXPECT_EQ(sim.Out(), "velkor-sim " + expected + "\n");
}

// The module's sizes, which the client, the Python package and the tests
// take from the header: they must agree with the frame rules (a length byte
// and at most 255 content bytes behind it).
TEST(Sizes, MacrosAgreeWithTheFrameRules) {
    EXPECT_EQ(VKR_LINE_COUNT, 8 * VKR_PORT_COUNT);
    EXPECT_EQ(VKR_PORT_INDEX_COUNT, 16) << "the low four bits of a port index";
    EXPECT_EQ(VKR_BASE_PORT, 51936u);
    // "WADO", a count byte, the data.
    EXPECT_EQ(4 + 1 + VKR_MAX_DATA_BYTES, 255);
    // "ChIO", n, n bytes, p, p port-bit bytes: at most 255 content bytes;
    // one more configuration byte would not fit.
    auto configFrame = [](int n) { return 4 + 1 + n + 1 + (n + 7) / 8; };
    EXPECT_LE(configFrame(VKR_MAX_CONFIG_BYTES), 255);
    EXPECT_GT(configFrame(VKR_MAX_CONFIG_BYTES + 1), 255);
    EXPECT_GT(VKR_UPLOAD_TIMEOUT_FACTOR, 1);
    EXPECT_GT(VKR_DEFAULT_TIMEOUT_MS, 0);
}

}  // namespace
