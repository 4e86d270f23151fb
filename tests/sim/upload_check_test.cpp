// The module's firmware upload check, fed with upload messages built here
// the way the client library builds them: "Upld" + record count + negated
// 16-bit sum of the record texts, one "UDat" frame per record, "UFin" 00 00.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "probe.h"
#include "sim_client.h"

using namespace simtest;

namespace {

std::string HexText(const Bytes &bytes) {
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (char c : bytes) s += {digits[uint8_t(c) >> 4], digits[uint8_t(c) & 15]};
    return s;
}

// ':' + the bytes in hex + their Intel HEX checksum.
Bytes RawRecord(const Bytes &bytes) {
    uint8_t sum = 0;
    for (char c : bytes) sum = uint8_t(sum + uint8_t(c));
    return ":" + HexText(bytes + Bytes(1, char(uint8_t(-sum))));
}

Bytes DataRecord(uint16_t address, const Bytes &data) {
    return RawRecord(Bytes(1, char(data.size())) + B({address >> 8, address & 0xFF, 0}) + data);
}

uint16_t TextSum(const std::vector<Bytes> &records) {
    uint16_t sum = 0;
    for (const auto &r : records)
        for (char c : r) sum = uint16_t(sum + uint8_t(c));
    return sum;
}

Bytes UploadMessage(const std::vector<Bytes> &records, std::optional<uint32_t> count = {},
                    std::optional<uint16_t> checksum = {}) {
    const uint16_t check = checksum.value_or(uint16_t(-TextSum(records)));
    Bytes m = Frame("Upld" + Le32(count.value_or(uint32_t(records.size()))) + B({check & 0xFF, check >> 8}));
    for (const auto &r : records) m += Frame("UDat" + r);
    return m + Frame("UFin" + B({0, 0}));
}

Bytes Accepted(uint32_t records) { return Frame("W_OK" + Le32(records)); }
Bytes Refused(uint32_t code) { return Frame("_Err" + Le32(code)); }

std::vector<Bytes> Image(int records, int dataBytes = 16) {
    std::vector<Bytes> out;
    for (int i = 0; i < records; ++i) {
        Bytes data;
        for (int j = 0; j < dataBytes; ++j) data.push_back(char(i * 7 + j * 13));
        out.push_back(DataRecord(uint16_t(i * dataBytes), data));
    }
    return out;
}

// Sends the whole message in one piece and returns the one reply.
Bytes Upload(Client &c, const Bytes &message) {
    c.Send(message);
    const auto r = c.ReadFrame();
    return r ? *r : Bytes("(no reply)");
}

TEST(SimUpload, HelpersBuildTheLibrarysMessage) {
    // What the client library sends for a file with the one data record
    // :0100000055AA, byte for byte.
    EXPECT_EQ(Hex(UploadMessage({DataRecord(0, B({0x55}))})),
              "0A 55 70 6C 64 01 00 00 00 59 FD 11 55 44 61 74 3A 30 31 30 30 30 30 30 30 35 35 41 41 06 55 46 69 "
              "6E 00 00");
}

TEST(SimUpload, GoodImagesAreAcceptedAndCounted) {
    const std::vector<std::pair<const char *, std::vector<Bytes>>> good = {
        {"one record", {":0100000055AA"}},
        {"three records", Image(3)},
        {"no records (a file without data records)", {}},
        {"a record without data", {":0000000000"}},
        {"lower-case hex", {":0100000055aa", ":10010000214601360121470136007efe09d2190140"}},
        {"longest record a UDat frame carries (251 characters)", {DataRecord(0x1234, Bytes(120, '\xA5'))}},
        {"300 records: the count is 32-bit", Image(300, 4)},
    };
    RunningSim sim;
    Client c(sim.Ip(), 0);
    uint32_t uploads = 0;
    for (const auto &[what, records] : good) {
        SCOPED_TRACE(what);
        EXPECT_EQ(Hex(Upload(c, UploadMessage(records))), Hex(Accepted(uint32_t(records.size()))));
        EXPECT_EQ(ReadStatus(c).Uploads(), ++uploads);
    }
    EXPECT_EQ(sim->At(0).Snap().errors, 0u);
}

struct BadImage {
    const char *what;
    std::vector<Bytes> records;
    std::optional<uint32_t> count;
    std::optional<uint16_t> checksum;
    uint32_t code;
};

TEST(SimUpload, BadImagesAreRefusedWithTheirCode) {
    const auto three = Image(3);
    const uint16_t sum3 = uint16_t(-TextSum(three));
    ASSERT_NE(sum3 & 0xFF, sum3 >> 8);
    const Bytes good = ":0100000055AA";
    const Bytes badChecksum = ":0100000055AB";
    const std::vector<BadImage> table = {
        {"one record more than announced", three, 2u, {}, 33},
        {"one record fewer than announced", three, 4u, {}, 33},
        {"count off in its high byte", three, 3u + 256u, {}, 33},
        {"records announced, none sent", {}, 1u, {}, 33},
        {"checksum off by one", three, {}, uint16_t(sum3 + 1), 34},
        {"checksum bytes swapped", three, {}, uint16_t(sum3 << 8 | sum3 >> 8), 34},
        {"checksum of nothing sent as 1", {}, {}, uint16_t(1), 34},
        {"record checksum wrong", {good, badChecksum}, {}, {}, 35},
        {"byte count larger than the data", {RawRecord(B({2, 0, 0, 0, 0x55}))}, {}, {}, 35},
        {"byte count smaller than the data", {RawRecord(B({1, 0, 0, 0, 0x55, 0x66}))}, {}, {}, 35},
        {"end-of-file record", {good, ":00000001FF"}, {}, {}, 35},
        {"extended address record", {":020000040000FA", good}, {}, {}, 35},
        {"not hex", {":0100000055AG"}, {}, {}, 35},
        {"no colon", {"0100000055AA"}, {}, {}, 35},
        {"odd number of digits", {":0100000055AA0"}, {}, {}, 35},
        {"trailing space", {":0100000055AA "}, {}, {}, 35},
        {"too short for a record", {":00000000"}, {}, {}, 35},
        {"empty record text", {""}, {}, {}, 35},
        {"bad record in the middle", {good, badChecksum, good}, {}, {}, 35},
        // The count is checked first, then the sum, then the records.
        {"count, sum and record all wrong", {badChecksum}, 2u, uint16_t(1), 33},
        {"sum and record wrong", {badChecksum}, {}, uint16_t(1), 34},
    };
    RunningSim sim;
    Client c(sim.Ip(), 0);
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Hex(Upload(c, UploadMessage(row.records, row.count, row.checksum))), Hex(Refused(row.code)));
        // The upload is over either way: a further "UFin" has none to end.
        EXPECT_EQ(Hex(Reply(c, "UFin" + B({0, 0}))), Hex(Refused(32)));
    }
    const Status s = ReadStatus(c);
    EXPECT_EQ(s.Uploads(), 0u) << "a refused upload was counted";
    EXPECT_EQ(s.Errors(), 2 * table.size());
}

TEST(SimUpload, DataAndFinishNeedAnUploadOnTheirConnection) {
    RunningSim sim;
    Client a(sim.Ip(), 0), b(sim.Ip(), 0);
    EXPECT_EQ(Hex(Reply(a, "UDat:0100000055AA")), Hex(Refused(32)));
    EXPECT_EQ(Hex(Reply(a, "UFin" + B({0, 0}))), Hex(Refused(32)));

    // Opened on a: b has no upload, and b's attempts do not end a's.
    const auto rec = Image(2);
    const uint16_t check = uint16_t(-TextSum(rec));
    a.Send(Frame("Upld" + Le32(2) + B({check & 0xFF, check >> 8})) + Frame("UDat" + rec[0]));
    ReadStatus(a);  // a's upload frames are in
    EXPECT_EQ(Hex(Reply(b, "UDat" + rec[1])), Hex(Refused(32)));
    EXPECT_EQ(Hex(Reply(b, "UFin" + B({0, 0}))), Hex(Refused(32)));
    EXPECT_EQ(Hex(Upload(a, Frame("UDat" + rec[1]) + Frame("UFin" + B({0, 0})))), Hex(Accepted(2)));

    // A finish must carry its two zero bytes.
    EXPECT_EQ(Hex(Upload(a, UploadMessage({}).substr(0, 11) + Frame("UFin" + B({0})))), Hex(Refused(2)));

    // A failed finish ends the upload as well.
    EXPECT_EQ(Hex(Upload(a, UploadMessage(rec, 3u))), Hex(Refused(33)));
    EXPECT_EQ(Hex(Reply(a, "UDat" + rec[0])), Hex(Refused(32)));
}

TEST(SimUpload, UploadFramesGetNoReplyOfTheirOwnAndOtherRequestsMayInterleave) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    const auto rec = Image(2);
    const Bytes msg = UploadMessage(rec);
    const std::size_t firstUDat = 11, secondUDat = firstUDat + 1 + 4 + rec[0].size();
    // "Upld" and a "UDat", then a status read: its reply comes first, so the
    // upload frames were not answered; the upload goes on after it.
    c.Send(msg.substr(0, secondUDat));
    const Status mid = ReadStatus(c);
    EXPECT_EQ(mid.Requests(), 3u);
    c.Send(Frame("WADO" + B({1, 0x42})) + msg.substr(secondUDat));
    EXPECT_EQ(Hex(NextFrame(c)), Hex(Frame("W_OK" + B({1}))));
    EXPECT_EQ(Hex(NextFrame(c)), Hex(Accepted(2)));
}

TEST(SimUpload, ANewUpldStartsAgain) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    const auto stale = Image(5), fresh = Image(1);
    const Bytes abandoned = UploadMessage(stale);
    // Announced five, sent two, then a new upload of one record.
    const Bytes twoOfFive = abandoned.substr(0, 11 + 2 * (5 + stale[0].size()));
    EXPECT_EQ(Hex(Upload(c, twoOfFive + UploadMessage(fresh))), Hex(Accepted(1)));
    EXPECT_EQ(ReadStatus(c).Uploads(), 1u);
}

TEST(SimUpload, MessageMayArriveInAnyPieces) {
    const auto rec = Image(20);
    const Bytes good = UploadMessage(rec);
    const Bytes badSum = UploadMessage(rec, {}, uint16_t(-TextSum(rec) + 1));
    RunningSim sim;
    Client c(sim.Ip(), 0);
    uint32_t uploads = 0;
    for (std::size_t piece : {1u, 2u, 6u, 7u, 11u, 50u, 255u, 256u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        for (std::size_t at = 0; at < good.size(); at += piece) c.Send(good.substr(at, piece));
        EXPECT_EQ(Hex(NextFrame(c)), Hex(Accepted(20)));
        EXPECT_EQ(ReadStatus(c).Uploads(), ++uploads);
        for (std::size_t at = 0; at < badSum.size(); at += piece) c.Send(badSum.substr(at, piece));
        EXPECT_EQ(Hex(NextFrame(c)), Hex(Refused(34)));
    }
}

TEST(SimUpload, LargeImageInOneSendFollowedByAnotherRequest) {
    // Far more than the module reads or buffers at once.
    const auto rec = Image(4000);
    const Bytes msg = UploadMessage(rec);
    ASSERT_GT(msg.size(), 150000u);
    RunningSim sim;
    Client c(sim.Ip(), 0);
    c.Send(msg + Frame("RADI"));
    const auto r = c.ReadFrame(30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(Accepted(4000)));
    EXPECT_EQ(Hex(NextFrame(c)), Hex(B({0x0B, 'R', '_', 'O', 'K', 6, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(ReadStatus(c).Uploads(), 1u);
}

}  // namespace
