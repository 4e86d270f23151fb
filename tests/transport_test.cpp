// TDClientSock on its own: what goes out, what comes in, how the connection
// ends and what its destruction waits for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.h"
#include "support/proc_counts.h"
#include "support/raw_peer.h"
#include "transport/client_sock.h"

using namespace vkrtest;
using vkr::TDClientSock;

namespace {

constexpr uint32_t kNotConnected = 2250;
constexpr uint32_t kCancelled = 1223;
constexpr uint32_t kNoNetOrBadPath = 1203;
constexpr std::size_t kBlock = 65536;

// Bytes that do not repeat with any short period, so a lost, doubled or
// misplaced block shows.
Bytes Pattern(std::size_t n, uint32_t seed) {
    Bytes b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return b;
}

::testing::AssertionResult SameBytes(const Bytes &got, const Bytes &want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at offset " << i;
}

struct EventOptions {
    bool takeInHandler = false;     // each OnGotData takes the bytes itself
    bool throwOnFirstData = false;  // the first OnGotData fails after taking them
    int disconnectHandlerMs = 0;    // OnDisconnect takes this long
};

// Hooks OnGotData and OnDisconnect and records what they saw.
class EventLog {
    template <class F>
    auto Get(F f) const {
        std::lock_guard<std::mutex> lock(mu_);
        return f();
    }
    template <class P>
    bool Wait(P pred, int ms) const {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }

public:
    // Declared before the socket it hooks, so that the socket (and with it
    // the reader that fires the events) is gone before the log.
    explicit EventLog(EventOptions o = {}) : opt_(o) {}
    void Hook(TDClientSock &s) {
        s.OnGotData.Method = &EventLog::GotData;
        s.OnGotData.Self = this;
        s.OnDisconnect.Method = &EventLog::Disconnected;
        s.OnDisconnect.Self = this;
    }

    int DataEvents() const { return Get([&] { return dataEvents_; }); }
    int Disconnects() const { return Get([&] { return disconnects_; }); }
    bool ConnectedAtDisconnect() const { return Get([&] { return connectedAtDisconnect_; }); }
    bool DisconnectHandlerDone() const { return Get([&] { return disconnectDone_; }); }
    std::vector<Bytes> Chunks() const { return Get([&] { return chunks_; }); }
    Bytes Taken() const {
        Bytes all;
        for (const Bytes &c : Chunks()) all += c;
        return all;
    }

    bool WaitDataEvents(int n, int ms = 10000) const { return Wait([&] { return dataEvents_ >= n; }, ms); }
    bool WaitDisconnects(int n, int ms = 10000) const { return Wait([&] { return disconnects_ >= n; }, ms); }
    bool WaitTaken(std::size_t n, int ms = 20000) const { return Wait([&] { return taken_ >= n; }, ms); }

private:
    static void GotData(void *self, TDClientSock *sender) {
        auto *log = static_cast<EventLog *>(self);
        Bytes chunk = log->opt_.takeInHandler ? sender->ReceiveStr() : Bytes();
        bool fail;
        {
            std::lock_guard<std::mutex> lock(log->mu_);
            ++log->dataEvents_;
            fail = log->opt_.throwOnFirstData && log->dataEvents_ == 1;
            log->taken_ += chunk.size();
            if (log->opt_.takeInHandler) log->chunks_.push_back(std::move(chunk));
        }
        log->cv_.notify_all();
        if (fail) throw std::runtime_error("handler failure");
    }

    static void Disconnected(void *self, TDClientSock *sender) {
        auto *log = static_cast<EventLog *>(self);
        {
            std::lock_guard<std::mutex> lock(log->mu_);
            ++log->disconnects_;
            log->connectedAtDisconnect_ = sender->bConnected;
        }
        log->cv_.notify_all();
        // A slow handler widens the window in which a destruction that did
        // not wait for the reader would already have returned.
        if (log->opt_.disconnectHandlerMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(log->opt_.disconnectHandlerMs));
        std::lock_guard<std::mutex> lock(log->mu_);
        log->disconnectDone_ = true;
    }

    const EventOptions opt_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int dataEvents_ = 0;
    int disconnects_ = 0;
    bool connectedAtDisconnect_ = true;
    bool disconnectDone_ = false;
    std::size_t taken_ = 0;
    std::vector<Bytes> chunks_;
};

// Exit codes are recorded by the worker itself as it ends; nothing signals
// that moment, so the test waits for the value.
uint32_t ExitCodeOnceEnded(const vkr::os::Thread *t) {
    if (!t) return 0;
    WaitUntil([&] { return t->ExitCode() != 0; });
    return t->ExitCode();
}

// Runs fn on a thread of its own and waits at most ms for it. A call that
// hangs is left behind: fn must own (through shared pointers) all it uses.
bool FinishesWithin(std::function<void()> fn, int ms) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    std::thread([fn = std::move(fn), state] {
        fn();
        std::lock_guard<std::mutex> lock(state->mu);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mu);
    return state->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state->done; });
}

// Large enough that the writer must wait inside send for a peer that does
// not read: far beyond what the socket buffers on both sides hold.
constexpr std::size_t kUnsendable = 32u << 20;

}  // namespace

// Strings posted one after another leave whole, in posting order, with
// nothing added; an empty string is no string at all (queuing it, or waking
// the writer for it, would end the writer and lose what follows).
TEST(ClientSock, PostedStringsGoOutWholeAndInOrder) {
    struct Case {
        const char *name;
        std::vector<Bytes> posts;
    };
    std::vector<Bytes> many;
    for (int i = 0; i < 300; ++i) many.push_back("<" + std::to_string(i) + ">" + Pattern(i % 37, i));
    const Case cases[] = {
        {"empty strings first and in between", {"", "abc", "", "", "de", ""}},
        {"many small strings", many},
        {"large strings around a small one", {Pattern(300000, 1), "x", Pattern(100000, 2)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        ASSERT_TRUE(peer.Listening());
        peer.Start();
        auto sock = std::make_unique<TDClientSock>();
        ASSERT_EQ(sock->ConnectTo(peer.Ip(), peer.Port()), 0u);
        Bytes expected;
        for (const Bytes &p : c.posts) {
            sock->PostSendStr(p);
            expected += p;
        }
        ASSERT_TRUE(peer.WaitReceived(expected.size(), 20000));
        // Whatever the client would still add arrives before its close.
        sock.reset();
        ASSERT_TRUE(peer.WaitClientClosed());
        EXPECT_TRUE(SameBytes(peer.Received(), expected));
    }
}

// A peer that reads nothing until everything is posted: once the socket's
// buffers fill, a string goes only in part at once and the writer sends the
// rest; what is posted behind it, small or large, still follows it byte for
// byte.
TEST(ClientSock, RestOfAStringThatDidNotGoAtOnceStaysAheadOfLaterPosts) {
    RawPeer peer;
    ASSERT_TRUE(peer.Listening());
    auto sock = std::make_unique<TDClientSock>();
    ASSERT_EQ(sock->ConnectTo(peer.Ip(), peer.Port()), 0u);
    ASSERT_TRUE(peer.Accept());
    std::vector<Bytes> posts;
    for (uint32_t i = 0; i < 60; ++i) {
        posts.push_back(Pattern(60000, i));  // short enough to be sent by the caller itself
        posts.push_back("<" + std::to_string(i) + ">");
        if (i == 30) posts.push_back(Pattern(1u << 20, 99));  // long: always the writer's
    }
    // Where the writer sends everything (Windows), the bound on unsent
    // requests refuses some posts: only those taken are expected.
    Bytes expected;
    for (const Bytes &p : posts)
        if (sock->PostSendStr(p)) expected += p;
    Bytes got;
    ASSERT_TRUE(peer.Read(expected.size(), got, 30000));
    EXPECT_TRUE(SameBytes(got, expected));
    // Once all has gone, a post goes out again on its own.
    sock->PostSendStr("e");
    ASSERT_TRUE(peer.Read(1, got));
    EXPECT_EQ(got, "e");
}

// ReceiveStr hands out every received byte once, in order, and the empty
// string when nothing new has arrived.
TEST(ClientSock, ReceiveStrTakesEachByteExactlyOnce) {
    const Bytes stream = Pattern(1u << 20, 7);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.AwaitBytes(1).Send("abc").AwaitBytes(2);
    for (std::size_t at = 0; at < stream.size(); at += 250000) peer.Send(stream.substr(at, 250000));
    peer.Start();

    EventLog log;
    TDClientSock sock;
    log.Hook(sock);
    ASSERT_EQ(sock.ConnectTo(peer.Ip(), peer.Port()), 0u);
    EXPECT_EQ(sock.ReceiveStr(), "");  // the peer sends nothing until asked

    sock.PostSendStr("1");
    ASSERT_TRUE(log.WaitDataEvents(1));
    Bytes first;
    while (first.size() < 3) {
        const int seen = log.DataEvents();
        first += sock.ReceiveStr();
        if (first.size() < 3) ASSERT_TRUE(log.WaitDataEvents(seen + 1));
    }
    EXPECT_EQ(first, "abc");
    EXPECT_EQ(sock.ReceiveStr(), "");

    // Taken while the reader is still appending.
    sock.PostSendStr("2");
    Bytes got;
    while (got.size() < stream.size()) {
        const int seen = log.DataEvents();
        got += sock.ReceiveStr();
        if (got.size() < stream.size()) ASSERT_TRUE(log.WaitDataEvents(seen + 1)) << got.size() << " bytes so far";
    }
    EXPECT_TRUE(SameBytes(got, stream));
    EXPECT_EQ(sock.ReceiveStr(), "");
}

// A burst larger than one receive block reaches InBuf block by block, with
// one OnGotData per block: each event finds exactly one block waiting, never
// more than 65,536 bytes and never nothing.
TEST(ClientSock, BurstArrivesInBlocksWithOneEventEach) {
    const Bytes burst = Pattern(300000, 3);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Send(burst).Start();

    EventLog log({/*takeInHandler=*/true});
    TDClientSock sock;
    log.Hook(sock);
    ASSERT_EQ(sock.ConnectTo(peer.Ip(), peer.Port()), 0u);
    ASSERT_TRUE(log.WaitTaken(burst.size()));

    const std::vector<Bytes> chunks = log.Chunks();
    EXPECT_GE(chunks.size(), (burst.size() + kBlock - 1) / kBlock);
    EXPECT_EQ(static_cast<int>(chunks.size()), log.DataEvents());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_GE(chunks[i].size(), 1u) << "event " << i << " found nothing new";
        EXPECT_LE(chunks[i].size(), kBlock) << "event " << i << " covered more than one block";
    }
    EXPECT_TRUE(SameBytes(log.Taken(), burst));
}

// A handler that fails is the handler's problem: reception goes on and later
// blocks still raise the event.
TEST(ClientSock, FailingGotDataHandlerDoesNotStopReception) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Send("first").AwaitBytes(1).Send("second").Start();

    EventLog log({/*takeInHandler=*/true, /*throwOnFirstData=*/true});
    TDClientSock sock;
    log.Hook(sock);
    ASSERT_EQ(sock.ConnectTo(peer.Ip(), peer.Port()), 0u);
    ASSERT_TRUE(log.WaitDataEvents(1));
    sock.PostSendStr("k");  // only now does the peer send the second part
    ASSERT_TRUE(log.WaitTaken(11)) << "got only \"" << log.Taken() << "\"";
    EXPECT_EQ(log.Taken(), "firstsecond");
    EXPECT_GE(log.DataEvents(), 2);
    EXPECT_TRUE(sock.bConnected);
}

// The peer closes: the flag is down before OnDisconnect runs, OnDisconnect
// runs once (not again on destruction), bytes that came before the end stay
// available, the reader ends with 2250 and the idle writer with 1223.
TEST(ClientSock, PeerCloseEndsTheConnectionOnce) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Send("tail").Close().Start();

    EventLog log;
    auto sock = std::make_unique<TDClientSock>();
    log.Hook(*sock);
    ASSERT_EQ(sock->ConnectTo(peer.Ip(), peer.Port()), 0u);
    ASSERT_TRUE(log.WaitDisconnects(1));
    EXPECT_FALSE(log.ConnectedAtDisconnect());
    EXPECT_FALSE(sock->bConnected);
    EXPECT_EQ(sock->ReceiveStr(), "tail");
    EXPECT_EQ(ExitCodeOnceEnded(sock->Reader()), kNotConnected);
    EXPECT_EQ(ExitCodeOnceEnded(sock->Writer()), kCancelled);

    sock->PostSendStr("late");  // queued on an ended connection, never sent
    sock.reset();
    EXPECT_EQ(log.Disconnects(), 1);
}

// Destroying a live connection ends it through its reader (OnDisconnect
// once) and returns only after both workers have ended.
TEST(ClientSock, DestroyWhileConnectedWaitsForBothWorkers) {
    RawPeer peer;  // no threads of its own: the count below is the client's
    ASSERT_TRUE(peer.Listening());
    // Runtimes that start a helper thread with the process's first thread
    // (ThreadSanitizer's, for one) have it running before the count.
    std::thread([] {}).join();
    vkr::os::EndParkedWorkers();
    const ProcCounts before = CountProcess();
    ASSERT_GT(before.threads, 0);

    EventLog log({false, false, /*disconnectHandlerMs=*/100});
    auto sock = std::make_unique<TDClientSock>();
    log.Hook(*sock);
    ASSERT_EQ(sock->ConnectTo(peer.Ip(), peer.Port()), 0u);
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(sock->bConnected);
    EXPECT_EQ(log.Disconnects(), 0);

    sock.reset();
    EXPECT_EQ(log.Disconnects(), 1);
    EXPECT_TRUE(log.DisconnectHandlerDone());
    // Both went back to the pool; ended, nothing of them stays.
    EXPECT_EQ(vkr::os::ParkedWorkers(), 2u);
    vkr::os::EndParkedWorkers();
    // The kernel may list a joined thread for a moment longer.
    EXPECT_TRUE(WaitUntil([&] { return CountProcess().threads <= before.threads; }))
        << CountProcess().threads << " threads, " << before.threads << " before connecting";
    EXPECT_TRUE(peer.WaitEnd());
}

// A failed ConnectTo starts no worker, leaves the flag down, and the
// destruction that follows touches no socket: the descriptor it once had,
// now reused by another connection, survives it.
TEST(ClientSock, DestroyAfterFailedConnectTouchesNothing) {
    struct Case {
        const char *name;
        std::string host;
    };
    const Case cases[] = {
        {"nothing listens", NextLoopback()},
        {"name does not resolve", "no-such-host.invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer other;
        ASSERT_TRUE(other.Listening());
        const ProcCounts before = CountProcess();

        EventLog failedLog;
        auto failed = std::make_unique<TDClientSock>();
        failedLog.Hook(*failed);
        EXPECT_EQ(failed->ConnectTo(c.host, kModulePort), kNoNetOrBadPath);
        EXPECT_FALSE(failed->bConnected);
        EXPECT_EQ(failed->Reader(), nullptr);
        EXPECT_EQ(failed->Writer(), nullptr);
        EXPECT_LE(CountProcess().threads, before.threads);

        EventLog liveLog;
        TDClientSock live;
        liveLog.Hook(live);
        ASSERT_EQ(live.ConnectTo(other.Ip(), other.Port()), 0u);
        ASSERT_TRUE(other.Accept());
        failed.reset();
        EXPECT_EQ(failedLog.Disconnects(), 0);

        EXPECT_TRUE(live.bConnected);
        live.PostSendStr("ping");
        Bytes got;
        ASSERT_TRUE(other.Read(4, got));
        EXPECT_EQ(got, "ping");
        ASSERT_TRUE(other.Send("pong"));
        ASSERT_TRUE(liveLog.WaitDataEvents(1));
        Bytes answer;
        EXPECT_TRUE(WaitUntil([&] { return (answer += live.ReceiveStr()).size() >= 4; }));
        EXPECT_EQ(answer, "pong");
        EXPECT_EQ(liveLog.Disconnects(), 0);
    }
}

// The writer sits inside send because the peer stopped reading. Destroying
// the connection must still return: shutting the socket down is not enough
// on every system to end a blocked send.
TEST(ClientSock, DestroyReturnsWhileWriterIsBlockedInSend) {
    struct State {
        RawPeer peer;
        EventLog log;
        std::unique_ptr<TDClientSock> sock = std::make_unique<TDClientSock>();
        State() { log.Hook(*sock); }
    };
    auto st = std::make_shared<State>();
    ASSERT_TRUE(st->peer.Listening());
    ASSERT_EQ(st->sock->ConnectTo(st->peer.Ip(), st->peer.Port()), 0u);
    ASSERT_TRUE(st->peer.Accept());
    st->sock->PostSendStr(Pattern(kUnsendable, 5));
    // Once the peer has its first megabyte the writer is inside the send of
    // the large string, which cannot complete.
    Bytes head;
    ASSERT_TRUE(st->peer.Read(1u << 20, head, 20000));
    // Queued only now: the queue's bound refuses it while the large string
    // still waits there.
    ASSERT_TRUE(st->sock->PostSendStr("queued behind"));

    ASSERT_TRUE(FinishesWithin([st] { st->sock.reset(); }, 30000)) << "destruction hangs";
    EXPECT_EQ(st->log.Disconnects(), 1);
}

// A module that has stopped reading cannot make the send queue grow without
// end: once the strings waiting for the writer come to the bound, a post is
// refused and queues nothing; a string of any size is taken on an empty
// queue. Everything taken goes out whole and in order once the peer reads.
TEST(ClientSock, PostsPastTheQueueBoundAreRefusedWhole) {
    RawPeer peer;
    ASSERT_TRUE(peer.Listening());
    TDClientSock sock;
    ASSERT_EQ(sock.ConnectTo(peer.Ip(), peer.Port()), 0u);
    ASSERT_TRUE(peer.Accept());
    const Bytes big = Pattern(kUnsendable, 7);  // far past the bound, alone on the queue
    ASSERT_TRUE(sock.PostSendStr(big));
    // The writer is inside its send once the peer has the first megabyte.
    Bytes got;
    ASSERT_TRUE(peer.Read(1u << 20, got, 20000));

    constexpr std::size_t kLimit = TDClientSock::kPostedSendLimit;
    Bytes expected = big;
    for (uint32_t i = 0; i < 4; ++i) {
        const Bytes quarter = Pattern(kLimit / 4, 100 + i);
        EXPECT_TRUE(sock.PostSendStr(quarter)) << "quarter " << i;
        expected += quarter;
    }
    EXPECT_FALSE(sock.PostSendStr(Pattern(kLimit / 4, 200)));
    EXPECT_FALSE(sock.PostSendStr("x"));
    EXPECT_FALSE(sock.PostSendStr(Pattern(2 * kLimit, 201)));
    EXPECT_TRUE(sock.PostSendStr(""));  // nothing to queue

    Bytes rest;
    ASSERT_TRUE(peer.Read(expected.size() - got.size(), rest, 60000));
    got += rest;
    EXPECT_TRUE(SameBytes(got, expected));
    // The queue is empty again, and nothing refused went out before this.
    ASSERT_TRUE(sock.PostSendStr("after"));
    Bytes after;
    ASSERT_TRUE(peer.Read(5, after));
    EXPECT_EQ(after, "after");
}

// The peer resets the connection while the writer is blocked in send with
// another string queued: the writer ends with 2250, as does the reader.
TEST(ClientSock, WriterEndsWithNotConnectedWhenTheConnectionDiesUnderIt) {
    RawPeer peer;
    ASSERT_TRUE(peer.Listening());
    EventLog log;
    TDClientSock sock;
    log.Hook(sock);
    ASSERT_EQ(sock.ConnectTo(peer.Ip(), peer.Port()), 0u);
    ASSERT_TRUE(peer.Accept());
    sock.PostSendStr(Pattern(kUnsendable, 6));
    Bytes head;
    ASSERT_TRUE(peer.Read(1u << 20, head, 20000));
    ASSERT_TRUE(sock.PostSendStr("queued behind"));  // the writer is inside its send now
    peer.Reset();

    ASSERT_TRUE(log.WaitDisconnects(1));
    EXPECT_FALSE(sock.bConnected);
    EXPECT_EQ(ExitCodeOnceEnded(sock.Writer()), kNotConnected);
    EXPECT_EQ(ExitCodeOnceEnded(sock.Reader()), kNotConnected);
}
