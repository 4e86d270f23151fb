#include <gtest/gtest.h>

#include "protocol/frame.h"

using vkr::Bytes;

namespace {
Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<char>(x));
    return b;
}
}  // namespace

TEST(MakeFrame, LengthByteAndCutAt255) {
    struct Case {
        std::size_t contentLen;
        std::size_t expectLen;
        int lengthByte;
    } cases[] = {{0, 1, 0}, {1, 2, 1}, {254, 255, 254}, {255, 256, 255}, {256, 256, 255}, {300, 256, 255}};
    for (const auto &c : cases) {
        Bytes content;
        for (std::size_t i = 0; i < c.contentLen; ++i) content.push_back(static_cast<char>(i * 7));
        Bytes f = vkr::MakeFrame(content);
        ASSERT_EQ(f.size(), c.expectLen) << c.contentLen;
        EXPECT_EQ(static_cast<uint8_t>(f[0]), c.lengthByte) << c.contentLen;
        EXPECT_EQ(f.substr(1), content.substr(0, 255)) << c.contentLen;
    }
}

TEST(TakeFrame, CutsOnlyCompleteFrames) {
    struct Case {
        Bytes buffer;
        Bytes frame;
        Bytes rest;
    } cases[] = {
        {B({}), B({}), B({})},
        {B({3, 65, 66}), B({}), B({3, 65, 66})},
        {B({3, 65, 66, 67}), B({3, 65, 66, 67}), B({})},
        {B({2, 65, 66, 2}), B({2, 65, 66}), B({2})},
        {B({0, 5, 1}), B({0}), B({5, 1})},
        {B({0xFF, 1, 2}), B({}), B({0xFF, 1, 2})},
    };
    for (auto &c : cases) {
        Bytes buf = c.buffer;
        EXPECT_EQ(vkr::TakeFrame(buf), c.frame);
        EXPECT_EQ(buf, c.rest);
    }
}

TEST(TakeFrame, LongFrameWaitsForAll256Bytes) {
    Bytes buf(1, static_cast<char>(0xFF));
    buf.append(254, 'x');
    EXPECT_TRUE(vkr::TakeFrame(buf).empty());
    buf.push_back('y');
    Bytes f = vkr::TakeFrame(buf);
    EXPECT_EQ(f.size(), 256u);
    EXPECT_TRUE(buf.empty());
}

TEST(IntegerEncoding, LittleEndian) {
    EXPECT_EQ(vkr::IntToBytes(1), B({1, 0, 0, 0}));
    EXPECT_EQ(vkr::IntToBytes(0xFFFFFFFFu), B({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(vkr::IntToBytes(0x0A0B0C0Du), B({0x0D, 0x0C, 0x0B, 0x0A}));
    struct Case {
        Bytes bytes;
        uint32_t value;
    } cases[] = {{B({}), 0},           {B({7}), 7},
                 {B({0, 1}), 256},     {B({0, 0, 1}), 1u << 16},
                 {B({0, 0, 0, 1}), 1u << 24}, {B({1, 0, 0, 0, 7}), 1},
                 {B({0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu}};
    for (const auto &c : cases) EXPECT_EQ(vkr::BytesToInt(c.bytes), c.value);
}
