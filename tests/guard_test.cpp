// Guarded access to caller memory: every routine reports unreadable or
// unwritable memory as failure instead of faulting, moves the right bytes
// when it succeeds, and leaves the thread's last-error value alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <ucontext.h>
#endif

#include "device/handle.h"
#include "platform/guard.h"
#include "platform/os.h"
#include "support/badmem.h"

using vkrtest::Pages;
namespace guard = vkr::guard;

namespace {

const uint8_t kContent[8] = {'h', 'e', 'l', 'l', 'o', 0, 0x7E, 0x81};

// Runs every routine on p: the reads on [p, p+8) whose content is kContent
// when readable, the writes on [p+8, p+16) which hold zeros beforehand.
void ExpectAccess(uint8_t *p, bool readable, bool writable) {
    uint8_t in[8] = {};
    EXPECT_EQ(guard::CopyIn(in, p, sizeof in), readable);
    if (readable) EXPECT_EQ(std::memcmp(in, kContent, sizeof in), 0);
    EXPECT_EQ(guard::ProbeRead(p, 8), readable);

    std::size_t len = 99;
    EXPECT_EQ(guard::CStrLen(reinterpret_cast<const char *>(p), &len), readable);
    if (readable) EXPECT_EQ(len, 5u);

    std::string text = "stale";
    if (p == nullptr) {
        // The one documented exception: a null text is empty text.
        EXPECT_TRUE(guard::CopyCString(nullptr, text));
        EXPECT_EQ(text, "");
    } else {
        EXPECT_EQ(guard::CopyCString(reinterpret_cast<const char *>(p), text), readable);
        if (readable) EXPECT_EQ(text, "hello");
    }

    const uint8_t out[4] = {9, 8, 7, 6};
    EXPECT_EQ(guard::CopyOut(p ? p + 8 : nullptr, out, sizeof out), writable);
    EXPECT_EQ(guard::Fill(p ? p + 12 : nullptr, 0xAB, 4), writable);
    int32_t v = 0;
    EXPECT_EQ(guard::ReadI32(reinterpret_cast<const int32_t *>(p), &v), readable);
    if (readable) {
        // A refused write leaves the memory as it was.
        const uint8_t expected[8] = {static_cast<uint8_t>(writable ? 9 : 0), static_cast<uint8_t>(writable ? 8 : 0),
                                     static_cast<uint8_t>(writable ? 7 : 0), static_cast<uint8_t>(writable ? 6 : 0),
                                     static_cast<uint8_t>(writable ? 0xAB : 0), static_cast<uint8_t>(writable ? 0xAB : 0),
                                     static_cast<uint8_t>(writable ? 0xAB : 0), static_cast<uint8_t>(writable ? 0xAB : 0)};
        EXPECT_EQ(std::memcmp(p + 8, expected, 8), 0);
    }
}

// Pages whose first 16 bytes are kContent and zeros, then given `prot`.
uint8_t *Prepare(Pages &pages, Pages::Prot prot) {
    std::memset(pages.data(), 0, pages.size());
    std::memcpy(pages.data(), kContent, sizeof kContent);
    pages.Protect(prot);
    return pages.data();
}

}  // namespace

TEST(Guard, EveryRoutineOnEveryKindOfMemory) {
    Pages readWrite(1, Pages::ReadWrite), readOnly(1, Pages::ReadWrite), noAccess(1, Pages::ReadWrite),
        freed(1, Pages::ReadWrite);
    uint8_t *rw = Prepare(readWrite, Pages::ReadWrite);
    uint8_t *ro = Prepare(readOnly, Pages::ReadOnly);
    uint8_t *na = Prepare(noAccess, Pages::NoAccess);
    uint8_t *gone = Prepare(freed, Pages::ReadWrite);
    freed.Free();

    struct Case {
        const char *name;
        uint8_t *p;
        bool readable, writable;
    } cases[] = {
        {"read-write", rw, true, true},
        {"read-only", ro, true, false},
        {"no access", na, false, false},
        {"freed", gone, false, false},
        {"null", nullptr, false, false},
        {"wild low", reinterpret_cast<uint8_t *>(0x10), false, false},
        {"wild high", reinterpret_cast<uint8_t *>(~static_cast<std::uintptr_t>(0) - 0xFFF), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectAccess(c.p, c.readable, c.writable);
    }
}

// A zero-length access touches nothing, so it succeeds whatever the pointer.
TEST(Guard, ZeroLengthAccessSucceedsOnAnyPointer) {
    Pages na(1, Pages::NoAccess);
    for (void *p : {static_cast<void *>(nullptr), static_cast<void *>(na.data())}) {
        uint8_t b = 0;
        EXPECT_TRUE(guard::CopyIn(&b, p, 0));
        EXPECT_TRUE(guard::CopyOut(p, &b, 0));
        EXPECT_TRUE(guard::Fill(p, 1, 0));
        EXPECT_TRUE(guard::ProbeRead(p, 0));
    }
}

// Ranges that begin in readable memory and run into a page without access
// fail as a whole; the same ranges stopping at the boundary succeed.
TEST(Guard, RangeRunningIntoNoAccessPageFails) {
    const std::size_t page = Pages::PageSize();
    Pages pages(3, Pages::ReadWrite);
    uint8_t *base = pages.data();
    for (std::size_t i = 0; i < pages.size(); ++i) base[i] = static_cast<uint8_t>(i * 7 + 1);
    pages.Protect(Pages::NoAccess, 2);

    std::vector<uint8_t> buf(3 * page);
    uint8_t *edge = base + 2 * page;  // first byte without access
    EXPECT_TRUE(guard::CopyIn(buf.data(), edge - 16, 16));
    EXPECT_EQ(std::memcmp(buf.data(), edge - 16, 16), 0);
    EXPECT_FALSE(guard::CopyIn(buf.data(), edge - 16, 17));
    EXPECT_FALSE(guard::CopyIn(buf.data(), base, 3 * page));
    EXPECT_TRUE(guard::ProbeRead(base, 2 * page));
    EXPECT_FALSE(guard::ProbeRead(edge - 1, 2));
    EXPECT_FALSE(guard::ProbeRead(base, 2 * page + 1));
    EXPECT_TRUE(guard::CopyOut(edge - 16, buf.data(), 16));
    EXPECT_FALSE(guard::CopyOut(edge - 16, buf.data(), 17));
    EXPECT_TRUE(guard::Fill(edge - 16, 0x55, 16));
    EXPECT_FALSE(guard::Fill(edge - 16, 0x55, 17));
    EXPECT_FALSE(guard::Fill(base, 0x55, 3 * page));

    // A hole in the middle of a range: every page is checked, not only the ends.
    pages.Protect(Pages::ReadWrite, 2);
    pages.Protect(Pages::NoAccess, 1);
    EXPECT_FALSE(guard::ProbeRead(base, 3 * page));
    EXPECT_FALSE(guard::CopyIn(buf.data(), base, 3 * page));
    EXPECT_FALSE(guard::CopyOut(base, buf.data(), 3 * page));
}

// WriteOut merges the pieces into one access where it can; its result and
// every byte it leaves must be those of CopyOut/Fill on each piece in turn,
// wherever a bad page cuts the run short.
TEST(Guard, WriteOutMatchesPieceByPiece) {
    const std::size_t page = Pages::PageSize();
    const uint8_t src[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    struct Piece {
        long offset;  // from the start of the no-access page (page 2 of 4); 0 pieces may lie anywhere
        std::size_t n;
        bool zeros;
    };
    struct Case {
        const char *name;
        std::vector<Piece> pieces;
    };
    const long P = static_cast<long>(page);
    const std::vector<Case> cases = {
        {"all good", {{-3 * P, 4, false}, {-2 * P, 24, false}}},
        {"count then clear", {{-3 * P, 4, false}, {-2 * P + 7, page + 9, true}}},
        {"first piece bad", {{0, 4, false}, {-2 * P, 16, true}}},
        {"first piece runs into the bad page", {{-2, 4, false}, {-2 * P, 16, true}}},
        {"second piece bad", {{-3 * P, 4, false}, {8, 16, true}}},
        {"second piece runs into the bad page", {{-3 * P, 4, false}, {-10, 20, false}}},
        {"long clear runs into the bad page", {{-3 * P, 4, false}, {-P - 100, page + 200, true}}},
        {"clear too long to merge", {{-3 * P, 4, false}, {-2 * P, 2 * page + 1, true}}},
        {"empty pieces", {{-3 * P, 0, false}, {0, 0, true}, {-3 * P + 4, 4, false}}},
        {"read-only page", {{-3 * P, 4, false}, {P + 4, 4, false}}},
        {"three pieces, last bad", {{-2 * P, 8, false}, {-P, 8, true}, {0, 4, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> after[2];
        std::size_t whole[2];
        for (int merged = 0; merged < 2; ++merged) {
            Pages pages(4, Pages::ReadWrite);
            std::memset(pages.data(), 0xEE, pages.size());
            pages.Protect(Pages::NoAccess, 2);
            pages.Protect(Pages::ReadOnly, 3);
            uint8_t *bad = pages.data() + 2 * page;
            std::vector<guard::OutPiece> out;
            for (const Piece &p : c.pieces) {
                const std::size_t n = p.n;
                const void *from = p.zeros ? nullptr : src;
                if (!p.zeros && n > sizeof src) ADD_FAILURE() << "piece longer than the source";
                out.push_back({bad + p.offset, from, n});
            }
            whole[merged] = merged ? guard::WriteOut(out.data(), out.size()) : guard::WriteOutEach(out.data(), out.size());
            after[merged].assign(pages.data(), bad);
        }
        EXPECT_EQ(whole[1], whole[0]);
        EXPECT_TRUE(after[1] == after[0]);
    }
}

// ReadIn against CopyIn on each piece in turn, the same way.
TEST(Guard, ReadInMatchesPieceByPiece) {
    const std::size_t page = Pages::PageSize();
    const long P = static_cast<long>(page);
    struct Case {
        const char *name;
        std::vector<std::pair<long, std::size_t>> pieces;  // offset from the no-access page, length
    };
    const std::vector<Case> cases = {
        {"all good", {{-P, 76}, {-8, 4}}},
        {"first bad", {{0, 76}, {-8, 4}}},
        {"first runs into the bad page", {{-40, 76}, {-8, 4}}},
        {"second bad", {{-P, 76}, {P + 8, 4}}},
        {"second runs into the bad page", {{-P, 76}, {-2, 4}}},
        {"empty second", {{-P, 76}, {0, 0}}},
    };
    Pages pages(2, Pages::ReadWrite);
    for (std::size_t i = 0; i < page; ++i) pages.data()[i] = static_cast<uint8_t>(i * 13 + 5);
    pages.Protect(Pages::NoAccess, 1);
    uint8_t *bad = pages.data() + page;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> into[2];
        std::size_t whole[2];
        for (int merged = 0; merged < 2; ++merged) {
            into[merged].assign(160, 0xEE);
            std::vector<guard::InPiece> in;
            std::size_t at = 0;
            for (const auto &p : c.pieces) {
                in.push_back({into[merged].data() + at, bad + p.first, p.second});
                at += p.second;
            }
            whole[merged] = merged ? guard::ReadIn(in.data(), in.size()) : guard::ReadInEach(in.data(), in.size());
        }
        EXPECT_EQ(whole[1], whole[0]);
        // Bytes of pieces read whole must be right; the rest is unspecified.
        std::size_t at = 0;
        for (std::size_t i = 0; i < whole[0]; at += c.pieces[i].second, ++i)
            EXPECT_EQ(std::memcmp(into[1].data() + at, into[0].data() + at, c.pieces[i].second), 0);
    }
}

TEST(Guard, CStringAtTheEdgeOfNoAccessPage) {
    const std::size_t page = Pages::PageSize();
    Pages pages(3, Pages::ReadWrite);
    uint8_t *base = pages.data();
    std::memset(base, 'x', pages.size());
    uint8_t *edge = base + 2 * page;
    edge[-1] = 0;  // terminator is the last readable byte
    pages.Protect(Pages::NoAccess, 2);

    std::size_t len = 0;
    std::string text;
    EXPECT_TRUE(guard::CStrLen(reinterpret_cast<const char *>(edge - 6), &len));
    EXPECT_EQ(len, 5u);
    EXPECT_TRUE(guard::CopyCString(reinterpret_cast<const char *>(edge - 6), text));
    EXPECT_EQ(text, "xxxxx");
    EXPECT_TRUE(guard::CStrLen(reinterpret_cast<const char *>(edge - 1), &len));
    EXPECT_EQ(len, 0u);
    // Spanning two readable pages.
    EXPECT_TRUE(guard::CStrLen(reinterpret_cast<const char *>(base + 10), &len));
    EXPECT_EQ(len, 2 * page - 11);
    EXPECT_TRUE(guard::CopyCString(reinterpret_cast<const char *>(base + 10), text));
    EXPECT_EQ(text, std::string(2 * page - 11, 'x'));

    // Without a terminator the scan reaches the page without access.
    pages.Protect(Pages::ReadWrite, 2);
    edge[-1] = 'x';
    pages.Protect(Pages::NoAccess, 2);
    len = 77;
    text = "stale";
    EXPECT_FALSE(guard::CStrLen(reinterpret_cast<const char *>(edge - 6), &len));
    EXPECT_FALSE(guard::CStrLen(reinterpret_cast<const char *>(base), &len));
    EXPECT_FALSE(guard::CopyCString(reinterpret_cast<const char *>(base + 10), text));
}

TEST(Guard, LastErrorValueSurvivesGuards) {
    Pages pages(1, Pages::ReadWrite);
    uint8_t *good = pages.data();
    good[0] = 0;
    uint8_t *bad = reinterpret_cast<uint8_t *>(0x10);
    uint8_t b[4] = {};
    std::size_t len = 0;
    std::string text;
    for (uint8_t *p : {bad, good}) {
        const bool ok = p == good;
        vkr::os::SetLastErrorValue(0x2A2A);
        EXPECT_EQ(guard::CopyIn(b, p, 4), ok);
        EXPECT_EQ(guard::CopyOut(p, b, 4), ok);
        EXPECT_EQ(guard::Fill(p, 0, 4), ok);
        EXPECT_EQ(guard::ProbeRead(p, 4), ok);
        EXPECT_EQ(guard::CStrLen(reinterpret_cast<const char *>(p), &len), ok);
        EXPECT_EQ(guard::CopyCString(reinterpret_cast<const char *>(p), text), ok);
        EXPECT_EQ(vkr::os::LastErrorValue(), 0x2A2Au) << (ok ? "after succeeding guards" : "after failing guards");
    }
}

// Readers and a writer run guarded accesses on one page while another
// thread keeps cycling its protection. Every access either fails or moves
// exactly the page's bytes (the writer writes back the same bytes), nothing
// faults, and each thread's guards still work afterwards.
TEST(Guard, ConcurrentGuardsWhileProtectionFlips) {
    const std::size_t page = Pages::PageSize();
    Pages pages(1, Pages::ReadWrite);
    uint8_t *p = pages.data();
    std::vector<uint8_t> image(page);
    for (std::size_t i = 0; i < page; ++i) image[i] = static_cast<uint8_t>(1 + i % 251);
    image[300] = 0;  // C string at 200 is 100 long
    std::memcpy(p, image.data(), page);

    constexpr int kFlips = 3000, kMinRounds = 300, kReaders = 3;
    std::atomic<bool> flipsDone{false};
    std::atomic<int> wrong{0}, finalFailures{0}, successes{0};

    std::thread flipper([&] {
        const Pages::Prot cycle[] = {Pages::NoAccess, Pages::ReadOnly, Pages::ReadWrite};
        for (int i = 0; i < kFlips; ++i) pages.Protect(cycle[i % 3]);
        pages.Protect(Pages::ReadOnly);
        flipsDone.store(true);
    });
    auto reader = [&] {
        std::vector<uint8_t> buf(page);
        for (int i = 0; i < kMinRounds || !flipsDone.load(); ++i) {
            const std::size_t off = static_cast<std::size_t>(i * 37) % (page - 64);
            if (guard::CopyIn(buf.data(), p + off, 64)) {
                successes.fetch_add(1);
                if (std::memcmp(buf.data(), image.data() + off, 64) != 0) wrong.fetch_add(1);
            }
            std::size_t len = 0;
            if (guard::CStrLen(reinterpret_cast<const char *>(p + 200), &len) && len != 100) wrong.fetch_add(1);
        }
        if (!guard::CopyIn(buf.data(), p, page) || std::memcmp(buf.data(), image.data(), page) != 0)
            finalFailures.fetch_add(1);
    };
    auto writer = [&] {
        for (int i = 0; i < kMinRounds || !flipsDone.load(); ++i) {
            const std::size_t off = static_cast<std::size_t>(i * 53) % (page - 64);
            guard::CopyOut(p + off, image.data() + off, 64);
        }
        // Read-only now: the write is refused.
        if (guard::CopyOut(p, image.data(), 16)) finalFailures.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader);
    threads.emplace_back(writer);
    flipper.join();
    for (auto &t : threads) t.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(finalFailures.load(), 0);
    pages.Protect(Pages::ReadWrite);
    EXPECT_EQ(std::memcmp(p, image.data(), page), 0);
}

#ifdef _WIN32
// A guard page raises its one-time exception on first touch: the guarded
// read reports failure. Once the system has dropped the guard, the page
// reads as ordinary (zero) memory. (32-bit Wine under qemu-user cannot tell
// the guard fault apart from other faults and keeps the guard: every read
// fails there, which is still no crash.)
TEST(Guard, GuardPageFailsFirstAccess) {
    void *mem = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
    ASSERT_NE(mem, nullptr);
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_FALSE(guard::CopyIn(buf, mem, sizeof buf));
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(mem, &info, sizeof info), 0u);
    const bool guardLeft = (info.Protect & PAGE_GUARD) != 0;
    EXPECT_EQ(guard::CopyIn(buf, mem, sizeof buf), !guardLeft);
    if (!guardLeft)
        for (uint8_t b : buf) EXPECT_EQ(b, 0);
    VirtualFree(mem, 0, MEM_RELEASE);
}
#endif

// The handle test reads the two tags through the guard: anything that is
// not a live handle gives 6, including a handle whose first tag is right
// but whose second tag lies on a page without access.
TEST(Guard, CheckHandleOnBadPointers) {
    vkr::TVClientSock live;  // a real object gives the tags' positions
    live.ProCheck = vkr::kProCheckTag;
    live.PubCheck = vkr::kPubCheckTag;
    EXPECT_EQ(vkr::CheckHandle(&live), 0u);
    const std::size_t pubOffset =
        static_cast<std::size_t>(reinterpret_cast<uint8_t *>(&live.PubCheck) - reinterpret_cast<uint8_t *>(&live));
    live.ProCheck = live.PubCheck = 0;

    const std::size_t page = Pages::PageSize();
    Pages straddle(2, Pages::ReadWrite);
    uint8_t *fake = straddle.data() + page - pubOffset;  // PubCheck is the first byte of page 1
    std::memcpy(fake, &vkr::kProCheckTag, 4);
    std::memcpy(fake + pubOffset, &vkr::kPubCheckTag, 4);
    EXPECT_EQ(vkr::CheckHandle(fake), 0u);  // readable: it passes
    straddle.Protect(Pages::NoAccess, 1);

    Pages noAccess(1, Pages::NoAccess), freed(1, Pages::ReadWrite), zeros(1, Pages::ReadOnly);
    freed.Free();
    const void *bad[] = {nullptr,           reinterpret_cast<void *>(0x10), noAccess.data(), freed.data(),
                         zeros.data(),      fake,
                         reinterpret_cast<void *>(~static_cast<std::uintptr_t>(0) - 0xFFF)};
    for (const void *h : bad) EXPECT_EQ(vkr::CheckHandle(h), 6u) << h;
}

#if !defined(_WIN32)
namespace {

// What the routines did on a thread whose stack the test mapped.
struct StackRun {
    bool localIn = false, localOut = false, localFill = false, localPieces = false;
    bool topIn = true, straddleIn = true, topOut = true, topFill = true, belowIn = true;
    std::size_t outPieces = 99, inPieces = 99, straddlePieces = 99;
    bool belowTopIn = false;
    bool coroutineTopIn = true, coroutineLocalIn = false;
};

// The layout: [no access][coroutine stack][no access][thread stack][no access].
// Each stack ends just below a page without access; the thread's lowest
// page is without access too, below every frame.
// The C library keeps a thread's static TLS at the top of a stack it is
// given; ThreadSanitizer's is large.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackPages = 1024;
#else
constexpr std::size_t kStackPages = 64;
#endif
struct StackLayout {
    Pages pages{1 + kStackPages + 1 + kStackPages + 1, Pages::ReadWrite};
    std::size_t page = Pages::PageSize();
    uint8_t *coroutineLow() const { return pages.data() + page; }
    uint8_t *coroutineTop() const { return coroutineLow() + kStackPages * page; }
    uint8_t *threadLow() const { return coroutineTop() + page; }
    uint8_t *threadTop() const { return threadLow() + kStackPages * page; }
};

StackLayout *g_layout;
StackRun *g_run;
ucontext_t g_threadContext, g_coroutineContext;

void OnCoroutine() {
    // Not the thread's own stack: the routines must not take the span from
    // this frame to the thread's top (which crosses a page without access)
    // as mapped.
    uint8_t local[8] = {1, 2, 3, 4, 5, 6, 7, 8}, in[8] = {};
    g_run->coroutineLocalIn = guard::CopyIn(in, local, sizeof in) && in[7] == 8;
    g_run->coroutineTopIn = guard::CopyIn(in, g_layout->coroutineTop(), 4);
    swapcontext(&g_coroutineContext, &g_threadContext);
}

void *OnMappedStack(void *) {
    StackRun &r = *g_run;
    const StackLayout &l = *g_layout;
    uint8_t local[16], in[16];
    for (int i = 0; i < 16; ++i) local[i] = static_cast<uint8_t>(i + 1);
    r.localIn = guard::CopyIn(in, local, sizeof in) && std::memcmp(in, local, sizeof in) == 0;
    const uint8_t src[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    r.localOut = guard::CopyOut(local, src, sizeof src) && local[0] == 0xA1 && local[3] == 0xA4 && local[4] == 5;
    r.localFill = guard::Fill(local + 4, 0x5C, 4) && local[4] == 0x5C && local[7] == 0x5C && local[8] == 9;
    int32_t count = 7;
    const int32_t six = 6;
    const guard::OutPiece both[] = {{&count, &six, sizeof six}, {local + 8, nullptr, 8}};
    r.localPieces = guard::WriteOut(both, 2) == 2 && count == 6 && local[8] == 0 && local[15] == 0;

    // The stack's top and what lies past it, and a page below every frame.
    uint8_t *top = l.threadTop();
    r.topIn = guard::CopyIn(in, top, 4);
    r.straddleIn = guard::CopyIn(in, top - 2, 4);
    r.belowTopIn = guard::CopyIn(in, top - 4, 4);  // the C library's own data there: read only
    r.topOut = guard::CopyOut(top, src, sizeof src);
    r.topFill = guard::Fill(top, 0, 4);
    r.belowIn = guard::CopyIn(in, l.threadLow(), 4);
    const guard::OutPiece past[] = {{&count, &six, sizeof six}, {top, src, sizeof src}};
    r.outPieces = guard::WriteOut(past, 2);
    const guard::InPiece reads[] = {{in, local, 4}, {in + 4, top, 4}};
    r.inPieces = guard::ReadIn(reads, 2);
    const guard::InPiece straddle[] = {{in, top - 2, 4}, {in + 4, local, 4}};
    r.straddlePieces = guard::ReadIn(straddle, 2);

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not follow swapcontext
    // A coroutine on a stack below this one, with a page without access
    // between the two.
    getcontext(&g_coroutineContext);
    g_coroutineContext.uc_stack.ss_sp = l.coroutineLow();
    g_coroutineContext.uc_stack.ss_size = kStackPages * l.page;
    g_coroutineContext.uc_link = nullptr;
    makecontext(&g_coroutineContext, OnCoroutine, 0);
    swapcontext(&g_threadContext, &g_coroutineContext);
#else
    r.coroutineLocalIn = true;
    r.coroutineTopIn = false;
#endif
    return nullptr;
}

}  // namespace

// A thread on a stack the test mapped, with pages without access around it:
// caller memory on the thread's stack is moved whole, and nothing past the
// stack's top, below the calling frame or seen from another stack is taken
// for mapped.
TEST(Guard, OnAThreadsOwnStack) {
    StackLayout layout;
    ASSERT_NE(layout.pages.data(), nullptr);
    layout.pages.Protect(Pages::NoAccess, 0);
    layout.pages.Protect(Pages::NoAccess, 1 + static_cast<int>(kStackPages));
    layout.pages.Protect(Pages::NoAccess, 2 + 2 * static_cast<int>(kStackPages));
    layout.pages.Protect(Pages::NoAccess, 2 + static_cast<int>(kStackPages));  // the thread's lowest page
    StackRun run;
    g_layout = &layout;
    g_run = &run;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, layout.threadLow(), kStackPages * layout.page), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, OnMappedStack, nullptr), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    pthread_attr_destroy(&attr);

    EXPECT_TRUE(run.localIn);
    EXPECT_TRUE(run.localOut);
    EXPECT_TRUE(run.localFill);
    EXPECT_TRUE(run.localPieces);
    EXPECT_TRUE(run.belowTopIn);
    EXPECT_FALSE(run.topIn);
    EXPECT_FALSE(run.straddleIn);
    EXPECT_FALSE(run.topOut);
    EXPECT_FALSE(run.topFill);
    EXPECT_FALSE(run.belowIn);
    EXPECT_EQ(run.outPieces, 1u);
    EXPECT_EQ(run.inPieces, 1u);
    EXPECT_EQ(run.straddlePieces, 0u);
    EXPECT_TRUE(run.coroutineLocalIn);
    EXPECT_FALSE(run.coroutineTopIn);
}
#endif
