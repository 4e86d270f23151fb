// The protocol table's record reader and module codes: the parts every
// program shares, so a fault here shows in all of them.
#include <gtest/gtest.h>

#include <string>

#include "velkor_protocol.h"

namespace {

namespace p = velkor::protocol;
using Fault = p::HexRecord::Fault;

struct RecordCase {
    const char *name;
    std::string text;
    p::HexCase hexCase;
    Fault fault;
    std::size_t badChar = 0;
};

class HexRecordRead : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HexRecordRead, FindsTheFirstRuleBroken) {
    const RecordCase &c = GetParam();
    const p::HexRecord r = p::ReadHexRecord(c.text, c.hexCase);
    EXPECT_EQ(r.fault, c.fault);
    if (c.fault == Fault::NotHex) EXPECT_EQ(r.badChar, c.badChar);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexRecordRead,
    ::testing::Values(
        RecordCase{"Data", ":0300300002337A1E", p::HexCase::Upper, Fault::None},
        RecordCase{"EndOfFile", ":00000001FF", p::HexCase::Upper, Fault::None},
        // The module takes either case; the library's rule, upper case only,
        // stops at the first lower-case digit.
        RecordCase{"LowerCaseForTheModule", ":0300300002337a1e", p::HexCase::Either, Fault::None},
        RecordCase{"LowerCaseForTheLibrary", ":0300300002337a1e", p::HexCase::Upper, Fault::NotHex, 14},
        RecordCase{"Empty", "", p::HexCase::Either, Fault::NoStart},
        RecordCase{"NoColon", "0300300002337A1E", p::HexCase::Either, Fault::NoStart},
        RecordCase{"NotHex", ":03003G0002337A1E", p::HexCase::Either, Fault::NotHex, 6},
        RecordCase{"OddDigits", ":0300300002337A1", p::HexCase::Either, Fault::NotWhole},
        RecordCase{"FourBytes", ":00000001", p::HexCase::Either, Fault::NotWhole},
        RecordCase{"CountSaysMore", ":0400300002337A1D", p::HexCase::Either, Fault::CountDiffers},
        RecordCase{"Checksum", ":0300300002337A1F", p::HexCase::Either, Fault::Checksum}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HexRecordRead, GivesTheRecordsParts) {
    const p::HexRecord r = p::ReadHexRecord(":0300300002337A1F");
    EXPECT_EQ(r.fault, Fault::Checksum);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.address, 0x0030);
    EXPECT_EQ(r.type, p::kRecordData);
    EXPECT_EQ(r.dataBytes(), 3u);
    EXPECT_EQ(r.checksum, 0x1F);
    EXPECT_EQ(r.needed, 0x1E);  // what the other bytes need
    // A well-formed record of another type is the caller's to refuse.
    EXPECT_TRUE(p::ReadHexRecord(":00000001FF").ok());
    EXPECT_FALSE(p::ModuleAcceptsRecord(":00000001FF"));
    EXPECT_TRUE(p::ModuleAcceptsRecord(":0300300002337a1e"));
}

TEST(ModuleCodes, KnownCodesHaveMeaningsAndOthersSaySo) {
    EXPECT_STREQ(p::ModuleCodeMeaning(3), "value out of range");
    EXPECT_STREQ(p::FindModuleCode(35)->name, "upload_record");
    for (uint32_t unknown : {0u, 5u, 31u, 77u, 0xFFFFFFFFu}) {
        EXPECT_EQ(p::FindModuleCode(unknown), nullptr) << unknown;
        EXPECT_STREQ(p::ModuleCodeMeaning(unknown), "not a code this version knows") << unknown;
    }
}

TEST(Commands, FoundByTheirFourLettersOnly) {
    EXPECT_EQ(p::FindCommand(p::kReadLatched.code), &p::kReadLatched);
    EXPECT_EQ(p::FindCommand(std::string_view("RSt")), nullptr);
    EXPECT_EQ(p::FindCommand(std::string_view("RStaX")), nullptr);
    EXPECT_EQ(p::FindCommand(std::string_view("rsta")), nullptr);
    EXPECT_EQ(p::SuccessWord(p::kUploadData), "");
    EXPECT_EQ(p::SuccessWord(p::kUploadEnd), p::kWriteOk);
}

}  // namespace
