#include <gtest/gtest.h>

#include "support/peer.h"
#include "velkor.h"

using namespace vkrtest;

// The first command end to end through the exported names: the request
// reaches the peer byte for byte and the reply comes back from its status
// word on.
TEST(EndToEnd, RawCommandRoundTrip) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Reply(5, Frame("R_OK" + B({2, 0x11, 0x22}))).Start();
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    int32_t inSize = 4, outSize = 16;
    uint8_t out[16] = {};
    EXPECT_EQ(VKR_DEB_StrToStr(h, &inSize, reinterpret_cast<const uint8_t *>("RSta"), &outSize, out), 0u);
    EXPECT_EQ(Hex(peer.Received()), Hex(B({4, 'R', 'S', 't', 'a'})));
    ASSERT_EQ(outSize, 7);
    EXPECT_EQ(Hex(Bytes(reinterpret_cast<char *>(out), 7)), Hex("R_OK" + B({2, 0x11, 0x22})));
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    EXPECT_TRUE(peer.WaitClientClosed());
}
