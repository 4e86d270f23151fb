// Firmware upload: the message built from an Intel HEX file's bytes, and
// VKR_UploadFirmwareFile end to end against a scripted module.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/handle.h"
#include "platform/os.h"
#include "support/badmem.h"
#include "support/peer.h"
#include "support/upload_reference.h"
#include "upload/hexfile.h"
#include "velkor.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace vkrtest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// "0A 55 70" -> bytes.
Bytes FromHex(const std::string &text) {
    Bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

const std::string kRec04 = ":020000040000FA";  // extended linear address
const std::string kRecData = ":0100000055AA";
const std::string kRecEof = ":00000001FF";

// The three records above become this message.
const Bytes kExampleMessage = FromHex(
    "0A 55 70 6C 64 01 00 00 00 59 FD "
    "11 55 44 61 74 3A 30 31 30 30 30 30 30 30 35 35 41 41 "
    "06 55 46 69 6E 00 00");
// No data record at all.
const Bytes kEmptyMessage = FromHex("0A 55 70 6C 64 00 00 00 00 00 00 06 55 46 69 6E 00 00");

// The message for these record texts, written out from the wire layout:
// count, negated 16-bit sum of every character of every record, one frame
// per record holding at most its first 251 characters.
Bytes MessageOf(const std::vector<std::string> &records) {
    uint16_t sum = 0;
    for (const std::string &r : records)
        for (unsigned char c : r) sum = static_cast<uint16_t>(sum + c);
    const uint16_t check = static_cast<uint16_t>(0x10000u - sum);
    const auto n = static_cast<uint32_t>(records.size());
    Bytes m = B({0x0A, 'U', 'p', 'l', 'd', static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                 static_cast<int>((n >> 16) & 0xFF), static_cast<int>(n >> 24), check & 0xFF, check >> 8});
    for (const std::string &r : records) {
        const std::size_t len = r.size() < 251 ? r.size() : 251;
        m += static_cast<char>(4 + len);
        m += "UDat" + r.substr(0, len);
    }
    return m + B({0x06, 'U', 'F', 'i', 'n', 0, 0});
}

// A data record of `len` characters: ':', hex digits, type 00 in
// characters 8 and 9. Its digits cycle through all sixteen.
std::string DataRecord(std::size_t len, std::size_t seed = 0) {
    std::string r = ":10" + std::string(1, "0123456789ABCDEF"[seed % 16]) + "0A000";
    static const char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = r.size(); i < len; ++i) r += kDigits[(i * 7 + seed) % 16];
    return r;
}

const Bytes kBom = "\xEF\xBB\xBF";

struct BuildCase {
    const char *what;
    Bytes file;
    uint32_t result;
    Bytes message;  // expected when result is 0
};

std::vector<BuildCase> BuildCases() {
    const std::string rec251 = DataRecord(251), rec252 = DataRecord(252);
    std::vector<std::string> many;
    Bytes manyFile;
    for (std::size_t i = 0; i < 400; ++i) {  // 400 x 43 characters of up to 'F': the sum wraps
        many.push_back(DataRecord(43, i));
        manyFile += many.back() + "\r\n";
    }
    const std::string typed02 = ":020000021000EC", typed03 = ":0400000300003800C1", typed05 = ":0400000500000000F7";
    const std::string data2 = ":10010000214601360121470136007EFE09D2190140";
    return {
        {"worked example, CR LF", kRec04 + "\r\n" + kRecData + "\r\n" + kRecEof + "\r\n", 0, kExampleMessage},
        {"LF only", kRec04 + "\n" + kRecData + "\n" + kRecEof + "\n", 0, kExampleMessage},
        {"CR only", kRec04 + "\r" + kRecData + "\r" + kRecEof + "\r", 0, kExampleMessage},
        {"LF CR pairs", kRec04 + "\n\r" + kRecData + "\n\r" + kRecEof + "\n\r", 0, kExampleMessage},
        {"blank lines between records", "\r\n\n" + kRec04 + "\r\n\r\n" + kRecData + "\n\n\n\r\r" + kRecEof + "\r\r\n",
         0, kExampleMessage},
        {"no line end after the last line", kRec04 + "\r\n" + kRecEof + "\r\n" + kRecData, 0, kExampleMessage},
        {"empty file", "", 0, kEmptyMessage},
        {"line ends only", "\r\n\n\r\r\n", 0, kEmptyMessage},
        {"end-of-file record only", kRecEof + "\r\n", 0, kEmptyMessage},
        {"text and short lines dropped",
         "hello world\r\n" + kRecData + "\r\nshort\r\n:0000000\r\n\t\r\n :0000001\r\n", 0, kExampleMessage},
        {"record types 01 to 05 never sent",
         typed02 + "\r\n" + typed03 + "\r\n" + kRec04 + "\r\n" + kRecData + "\r\n" + typed05 + "\r\n" + data2 +
             "\r\n" + kRecEof + "\r\n",
         0, MessageOf({kRecData, data2})},
        {"nine characters is the shortest record", ":0000000\r\n:00000000\r\n", 0, MessageOf({":00000000"})},
        {"251 characters fill one frame", rec251 + "\r\n", 0, MessageOf({rec251})},
        {"252 characters are cut to 251", rec252 + "\r\n" + kRecData, 0, MessageOf({rec252, kRecData})},
        {"16-bit checksum wraps", manyFile, 0, MessageOf(many)},
        {"byte-order mark before a record that reads as type 10", kBom + ":10010000" + std::string(32, 'A') + "FF\r\n" +
             kRecData + "\r\n",
         0, kExampleMessage},
        {"byte-order mark before a data record", kBom + kRecData + "\r\n", 13, {}},
        {"lower-case hex", ":0100000055aa\r\n", 13, {}},
        {"trailing space", kRecData + " \r\n", 13, {}},
        {"trailing tab", kRecData + "\t\r\n", 13, {}},
        {"indented record", " " + kRecData + "\r\n", 13, {}},
        {"hex digit in place of the colon", "00100000055AA\r\n", 13, {}},
        {"bad record before good ones", ":0100000055aG\r\n" + kRecData + "\r\n" + data2 + "\r\n", 13, {}},
        {"bad record after good ones", kRecData + "\r\n" + data2 + "\r\n:01000000:5AA\r\n", 13, {}},
        {"zero byte inside a record", Bytes(":0100000055\0A\r\n", 15), 13, {}},
        {"bad character past the 251st", rec252.substr(0, 251) + "g\r\n", 13, {}},
    };
}

TEST(UploadMessage, BuiltFromTheFileBytes) {
    for (const BuildCase &c : BuildCases()) {
        SCOPED_TRACE(c.what);
        Bytes message = "left over";
        EXPECT_EQ(vkr::BuildUploadMessage(c.file, message), c.result);
        EXPECT_EQ(Hex(message), Hex(c.result == 0 ? c.message : Bytes()));
    }
}

// An over-long record: its frame is full (length 255, "UDat" and the first
// 251 characters) while all 260 characters count in the checksum.
TEST(UploadMessage, LongRecordCutButFullyCounted) {
    const std::string rec = DataRecord(260);
    ASSERT_EQ(rec.size(), 260u);
    uint16_t all = 0, first251 = 0;
    for (std::size_t i = 0; i < rec.size(); ++i) {
        all = static_cast<uint16_t>(all + static_cast<unsigned char>(rec[i]));
        if (i < 251) first251 = static_cast<uint16_t>(first251 + static_cast<unsigned char>(rec[i]));
    }
    ASSERT_NE(all, first251);

    Bytes message;
    ASSERT_EQ(vkr::BuildUploadMessage(rec + "\r\n", message), 0u);
    ASSERT_EQ(message.size(), 11u + 256u + 7u);
    const uint16_t check = static_cast<uint16_t>(0x10000u - all);
    EXPECT_EQ(Hex(message.substr(0, 11)), Hex(B({0x0A, 'U', 'p', 'l', 'd', 1, 0, 0, 0, check & 0xFF, check >> 8})));
    EXPECT_EQ(static_cast<uint8_t>(message[11]), 255);
    EXPECT_EQ(message.substr(12, 4), "UDat");
    EXPECT_EQ(message.substr(16, 251), rec.substr(0, 251));
    EXPECT_EQ(Hex(message.substr(267)), Hex(B({0x06, 'U', 'F', 'i', 'n', 0, 0})));
}

TEST(UploadMessage, IsHexStrAcceptsUpperCaseDigitsOnly) {
    const struct {
        Bytes s;
        bool hex;
    } cases[] = {
        {"", true},       {"0123456789ABCDEF", true}, {"/", false},  {":", false},    {"@", false},
        {"G", false},     {"`", false},               {"a", false},  {"f", false},    {"0A b", false},
        {"\xC1", false},  {"\xB0", false},            {Bytes("A\0", 2), false},          {"ABCDEF0123456789x", false},
    };
    for (const auto &c : cases) EXPECT_EQ(vkr::IsHexStr(c.s), c.hex) << Hex(c.s);
}

// Every byte value at every place of a string long enough to be read in
// words and a tail: only '0'-'9' and 'A'-'F' pass, wherever they stand.
TEST(UploadMessage, IsHexStrEveryByteEveryPlace) {
    for (std::size_t len : {1u, 7u, 8u, 9u, 23u, 24u}) {
        for (std::size_t at = 0; at < len; ++at) {
            for (int b = 0; b < 256; ++b) {
                Bytes s(len, at % 2 ? 'F' : '0');
                s[at] = static_cast<char>(b);
                const bool hex = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F');
                ASSERT_EQ(vkr::IsHexStr(s), hex) << "byte " << b << " at " << at << " of " << len;
            }
        }
    }
}

// Random files of records, near-records and noise, with every kind of
// line end, against the step-by-step description.
TEST(UploadMessage, MatchesStepByStepOnRandomFiles) {
    uint32_t rng = 20240611;
    auto next = [&rng](uint32_t n) {
        rng = rng * 1664525u + 1013904223u;
        return (rng >> 8) % n;
    };
    static const char kHexDigits[] = "0123456789ABCDEF";
    static const char kOdd[] = {'a', 'f', 'G', 'g', '/', ':', '@', ' ', '\t', '\0', '\r', '\n', '\x80', '\xB0', '\xC6', '\xFF'};
    static const char *const kEnds[] = {"\r\n", "\n", "\r", "\n\r", "\r\n\r\n", "\n\n\n", ""};
    int built = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes file;
        const uint32_t pieces = next(24);
        const bool clean = next(2) == 0;  // a file without odd bytes, so that most of them build
        for (uint32_t i = 0; i < pieces; ++i) {
            Bytes line;
            switch (next(6)) {
            case 0:
            case 1:
            case 2: {  // a data record, 9 to 300 characters
                const uint32_t len = 9 + (next(4) == 0 ? next(292) : next(40));
                line = ":";
                while (line.size() < len) line += kHexDigits[next(16)];
                line[7] = line[8] = '0';
                break;
            }
            case 3:
                line = next(2) ? ":020000040001F9" : ":00000001FF";
                break;
            case 4:  // short lines and text
                line = Bytes("hello world", next(12));
                break;
            default:  // anything, record-like in characters 8 and 9
                for (uint32_t n = next(30); n > 0; --n) line += kHexDigits[next(16)];
                if (line.size() >= 9) line[7] = line[8] = '0';
                break;
            }
            if (!clean && !line.empty() && next(3) == 0) line[next(static_cast<uint32_t>(line.size()))] = kOdd[next(16)];
            file += line + kEnds[next(7)];
        }
        Bytes want, got = "left over";
        const uint32_t expected = ReferenceMessage(file, want);
        ASSERT_EQ(vkr::BuildUploadMessage(file, got), expected) << "round " << round << ": " << Hex(file);
        ASSERT_TRUE(got == (expected == 0 ? want : Bytes())) << "round " << round << ": " << Hex(file);
        ++(expected == 0 ? built : refused);
    }
    // Both outcomes came up often enough to mean something.
    EXPECT_GT(built, 500);
    EXPECT_GT(refused, 500);
}

// ---------------------------------------------------------------------------
// End to end

int ProcessId() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

const Bytes kExampleFile = kRec04 + "\r\n" + kRecData + "\r\n" + kRecEof + "\r\n";

class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("velkor-upload-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        ASSERT_TRUE(fs::create_directories(dir_));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string Write(const std::string &name, const Bytes &content) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p.string();
    }

    fs::path dir_;
};

// Test programs running side by side (other build trees, Wine's small
// process ids) can come to the same loopback address; take the next one.
std::unique_ptr<ScriptedPeer> MakePeer() {
    return std::make_unique<ScriptedPeer>();
}

// The library's view of the connection: the reader thread clears the flag
// once it has seen the module close.
bool WaitDisconnected(VKR_HANDLE h, int timeoutMs = 10000) {
    auto *dev = reinterpret_cast<vkr::TVClientSock *>(h);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (dev->ClientSock->bConnected) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(Upload, SendsTheWholeMessageOnce) {
    std::vector<std::string> records;
    Bytes big;
    for (std::size_t i = 0; i < 3000; ++i) {
        if (i % 1000 == 0) big += ":02000004000" + std::to_string(i / 1000) + "F9\n";
        records.push_back(DataRecord(43, i));
        big += records.back() + "\n";
    }
    big += kRecEof + "\n";
    const struct {
        const char *what;
        Bytes file;
        Bytes message;
    } cases[] = {
        {"worked example", kExampleFile, kExampleMessage},
        {"end-of-file record only", kRecEof + "\r\n", kEmptyMessage},
        {"3000 records", big, MessageOf(records)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Write("f.hex", c.file);
        auto peerOwner = MakePeer();
        ScriptedPeer &peer = *peerOwner;
        ASSERT_TRUE(peer.Listening());
        peer.Reply(c.message.size(), Frame("W_OK")).Start();
        VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(VKR_UploadFirmwareFile(h, path.c_str()), 0u);
        EXPECT_EQ(VKR_Disconnect(h), 0u);
        ASSERT_TRUE(peer.WaitClientClosed());
        const Bytes got = peer.Received();
        EXPECT_EQ(got.size(), c.message.size());
        EXPECT_TRUE(got == c.message) << Hex(got.substr(0, 64));
    }
}

TEST_F(Upload, ReplyDecidesTheResult) {
    const std::string path = Write("example.hex", kExampleFile);
    const struct {
        Bytes reply;
        uint32_t result;
    } cases[] = {
        {"W_OK", 0},
        {"W_OK" + B({1, 2, 3}), 0},
        {"_Err" + B({0x39, 0x30, 0, 0}), VKR_ERROR_BAD_NET_RESP},  // the module's code 12345
        {"R_OK", VKR_ERROR_INVALID_DATA},
        {"w_ok", VKR_ERROR_INVALID_DATA},
        {"W_", VKR_ERROR_INVALID_DATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Hex(c.reply));
        auto peerOwner = MakePeer();
        ScriptedPeer &peer = *peerOwner;
        ASSERT_TRUE(peer.Listening());
        peer.Reply(kExampleMessage.size(), Frame(c.reply)).Start();
        VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
        ASSERT_NE(h, nullptr);
        vkr::os::SetLastErrorValue(777);
        EXPECT_EQ(VKR_UploadFirmwareFile(h, path.c_str()), c.result);
        if (c.result == VKR_ERROR_BAD_NET_RESP) EXPECT_EQ(vkr::os::LastErrorValue(), 12345u);
        EXPECT_EQ(Hex(peer.Received()), Hex(kExampleMessage));
        EXPECT_EQ(VKR_Disconnect(h), 0u);
    }
}

// A silent module: the wait lasts twice the handle's time-out, then 1460,
// or 2250 when the module has closed the connection meanwhile.
TEST_F(Upload, WaitsTwiceTheTimeout) {
    const std::string path = Write("example.hex", kExampleFile);
    constexpr int kTimeoutMs = 150;
    for (bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "module closes" : "module silent");
        auto peerOwner = MakePeer();
        ScriptedPeer &peer = *peerOwner;
        ASSERT_TRUE(peer.Listening());
        peer.AwaitBytes(kExampleMessage.size());
        if (closes) peer.Close();
        peer.Start();
        VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(VKR_SetTimeout(h, kTimeoutMs), 0u);
        const auto start = Clock::now();
        const uint32_t r = VKR_UploadFirmwareFile(h, path.c_str());
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(r, closes ? VKR_ERROR_NOT_CONNECTED : VKR_ERROR_TIMEOUT);
        // Slack for the tick counter's granularity on Windows.
        EXPECT_GE(elapsed, 2 * kTimeoutMs - 20);
        EXPECT_EQ(Hex(peer.Received()), Hex(kExampleMessage));
        EXPECT_EQ(VKR_Disconnect(h), 0u);
    }
}

// Every refused call sends nothing and leaves the handle usable: the module
// receives exactly the one message of the successful upload that follows.
TEST_F(Upload, RefusedCallsSendNothing) {
    const std::string example = Write("example.hex", kExampleFile);
    const std::string lowerCase = Write("lower.hex", ":0100000055aa\r\n");
    const std::string missing = (dir_ / "missing.hex").string();
    const std::string huge = Write("huge.hex", "");
    fs::resize_file(huge, uintmax_t{1} << 31);  // sparse; 2 GiB is refused before reading

    Pages noAccess(1, Pages::NoAccess);
    // A name without its terminator before an unreadable page.
    Pages tail(2, Pages::ReadWrite);
    std::fill(tail.data(), tail.data() + Pages::PageSize(), 'a');
    tail.Protect(Pages::NoAccess, 1);

    auto peerOwner = MakePeer();
    ScriptedPeer &peer = *peerOwner;
    ASSERT_TRUE(peer.Listening());
    peer.Reply(kExampleMessage.size(), Frame("W_OK")).Start();
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(VKR_UploadFirmwareFile(nullptr, example.c_str()), VKR_ERROR_INVALID_HANDLE);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, missing.c_str()), VKR_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, nullptr), VKR_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, ""), VKR_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, reinterpret_cast<const char *>(noAccess.data())), VKR_ERROR_ACCESS_DENIED);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, reinterpret_cast<const char *>(tail.data())), VKR_ERROR_ACCESS_DENIED);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, lowerCase.c_str()), VKR_ERROR_INVALID_DATA);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, huge.c_str()), VKR_ERROR_ACCESS_DENIED);
    // A directory is not a file that can be opened for reading, on any build.
    EXPECT_EQ(VKR_UploadFirmwareFile(h, dir_.string().c_str()), VKR_ERROR_FILE_NOT_FOUND);

#ifdef _WIN32
    {
        // Held open without sharing: opening fails.
        HANDLE exclusive = CreateFileW(fs::path(example).wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
        EXPECT_EQ(VKR_UploadFirmwareFile(h, example.c_str()), VKR_ERROR_FILE_NOT_FOUND);
        CloseHandle(exclusive);
    }
    // Held open for writing by someone who shares it: it is read all the same.
    HANDLE writer = CreateFileW(fs::path(example).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
#endif

    EXPECT_EQ(VKR_UploadFirmwareFile(h, example.c_str()), 0u);
#ifdef _WIN32
    CloseHandle(writer);
#endif
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    ASSERT_TRUE(peer.WaitClientClosed());
    EXPECT_EQ(Hex(peer.Received()), Hex(kExampleMessage));
}

// Once the module has closed the connection, the file is not even looked at.
TEST_F(Upload, DisconnectedHandleComesFirst) {
    const std::string example = Write("example.hex", kExampleFile);
    Pages noAccess(1, Pages::NoAccess);
    auto peerOwner = MakePeer();
    ScriptedPeer &peer = *peerOwner;
    ASSERT_TRUE(peer.Listening());
    peer.Close().Start();
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitDisconnected(h));
    EXPECT_EQ(VKR_UploadFirmwareFile(h, example.c_str()), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, (dir_ / "missing.hex").string().c_str()), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, nullptr), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(VKR_UploadFirmwareFile(h, reinterpret_cast<const char *>(noAccess.data())), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    EXPECT_EQ(peer.Received(), "");
}

}  // namespace
