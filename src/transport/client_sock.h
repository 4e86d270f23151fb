// One TCP client connection with a reader thread that collects received
// bytes and a writer thread that sends posted byte strings in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/os.h"

namespace vkr {

class TDClientSock;

// A notify event: a method bound to its receiving object.
struct TNotifyEvent {
    void (*Method)(void *self, TDClientSock *Sender) = nullptr;
    void *Self = nullptr;
    bool Assigned() const { return Method != nullptr; }
};

class TDClientThread : public os::Thread {
public:
    TDClientSock *MyClient = nullptr;
};

class TDClientReadThread final : public TDClientThread {
public:
    ~TDClientReadThread() override { Join(); }

protected:
    uint32_t Execute() override;
};

class TDClientWriteThread final : public TDClientThread {
public:
    ~TDClientWriteThread() override { Join(); }

protected:
    uint32_t Execute() override;
};

// Text to IPv4 address in network byte order, INADDR_NONE when it does not
// resolve (also for a name that resolves to 0.0.0.0).
uint32_t ResolveHost(const std::string &text);

class TDClientSock {
public:
    TDClientSock();
    virtual ~TDClientSock();
    TDClientSock(const TDClientSock &) = delete;
    TDClientSock &operator=(const TDClientSock &) = delete;

    // 0, ERROR_NO_NET_OR_BAD_PATH (1203) or ERROR_NO_NETWORK (1222).
    uint32_t ConnectTo(const std::string &TarHost, uint16_t TarPort);
    void Disconnect();
    // In a process forked from the one that connected: closes this process's
    // copy of the socket, if it was still open at the fork, without a
    // shutdown and without a lock.
    void CloseInheritedCopy();
    // false when the string would take the bytes waiting for the writer past
    // kPostedSendLimit: nothing is queued then.
    bool PostSendStr(std::string &&Buf);
    bool PostSendStr(const std::string &Buf) { return PostSendStr(std::string(Buf)); }
    std::string ReceiveStr();
    // ReceiveStr appended to dst, without a string of its own in between.
    void ReceiveAppend(std::string &dst);

    // Most bytes that wait in InBuf for ReceiveStr. At the limit the reader
    // receives nothing more until a caller takes bytes or the connection is
    // shut down; nothing is dropped.
    static constexpr std::size_t kInBufLimit = std::size_t{1} << 20;
    // Most bytes that wait in PostedSend for the writer, so that a module
    // that has stopped reading cannot make the queue grow without end. A
    // string of any size is taken when the queue is empty: the largest
    // upload message always fits.
    static constexpr std::size_t kPostedSendLimit = std::size_t{1} << 20;

    // Set by the connecting thread, cleared by the reader; one indivisible
    // read or write, never under a lock.
    std::atomic<bool> bConnected{false};
    TNotifyEvent OnConnect;
    TNotifyEvent OnGotData;
    TNotifyEvent OnDisconnect;

    // The workers, for tests that look at their exit codes; null until
    // ConnectTo succeeds.
    const os::Thread *Reader() const { return ReadThread; }
    const os::Thread *Writer() const { return WriteThread; }
    // Bytes waiting in PostedSend, for tests.
    std::size_t QueuedBytes();

private:
    friend class TDClientReadThread;
    friend class TDClientWriteThread;

    std::string GetPostedSend();
    // The caller's own send of Buf when nothing else is being sent: true
    // when it took care of Buf (all of it sent, or the rest handed to the
    // writer ahead of anything posted meanwhile).
    bool SendDirect(std::string &Buf);
    void Fire(const TNotifyEvent &ev);
    void ShutdownIfOpen();
    void WakeBlockedCalls();
    template <class T>
    void JoinWorker(T *&t);
    void ShutdownAndClose();
    void CloseAfterFailedConnect();
    // Around each send: false when the socket is already closed.
    bool BeginSend();
    void EndSend();
    bool MarkClosed();
    bool ReleaseSend(uint32_t bit);

    os::Socket hSocket = os::kInvalidSocket;
    // The reader's receive block, taken by the creating thread: only the
    // pages a receive touches become resident, all of it goes back to the
    // system at the end, and the reader allocates nothing itself for short
    // replies (so the C library gives it no heap arena of its own).
    os::PageBlock RecvBlock;
    std::size_t RecvHigh = 0;  // the longest receive; the reader's own
    std::string InBuf;
    os::Mutex hInBufMutex;
    os::Mutex hSendMutex;
    os::Semaphore hSendSem;
    // Held over every test-and-use of hSocket that may race with the
    // reader's close, so a closed handle value is never used again.
    os::Mutex hSocketMutex;
    bool bSocketShut = false;  // shut down in both directions; under hSocketMutex
    // The reader found InBuf full and waits on hRoomSem; guarded by
    // hInBufMutex. ReceiveStr then raises hRoomSem, and so does a shutdown,
    // after setting bShutDown.
    bool bReaderWaits = false;
    os::Semaphore hRoomSem;
    std::atomic<bool> bShutDown{false};
    // The socket the writer sends on: set before the workers start, never
    // changed; closed by the reader, or by the writer when the reader found
    // it inside a send.
    os::Socket hSendSocket = os::kInvalidSocket;
    static constexpr uint32_t kSendBusy = 1;    // the writer is inside a send
    static constexpr uint32_t kSendClosed = 2;  // the reader has taken the socket out of use
    static constexpr uint32_t kSendWaking = 4;  // a destructor is waking a blocked send
    static constexpr uint32_t kSendDone = 8;    // the socket is closed, or about to be by whoever set this
    std::atomic<uint32_t> SendState{0};
    // InBuf holds bytes: set by the reader with its append, cleared by
    // ReceiveStr, both under hInBufMutex, read without it.
    std::atomic<bool> bInBufFilled{false};
    // Who may send now. kDirectSending: a caller is inside its own
    // non-blocking send; the rest: strings handed to the writer and not yet
    // sent by it. A caller sends by itself only when the word is 0 (writer
    // idle, nothing queued), so the bytes keep their order and only one
    // thread ever sends. Strings posted during a caller's own send wake the
    // writer only when that send is over (the caller releases the writer's
    // semaphore for them), behind whatever rest it left.
    static constexpr uint32_t kDirectSending = 0x80000000u;
    static constexpr std::size_t kDirectSendMax = 65536;
    std::atomic<uint32_t> SendLoad{0};
    // The writer's worker is bound at connect but woken only when a string
    // is first handed to it: most connections never queue one (callers send
    // their own short requests), and one that ends without having done so
    // lets the worker go without running it.
    static constexpr int kWriterReserved = 0;
    static constexpr int kWriterWoken = 1;
    static constexpr int kWriterDropped = 2;
    std::atomic<int> WriterState{kWriterReserved};
    // Before each release of hSendSem that the writer is to see.
    void WakeWriter();
    // Once nothing will ever be sent (the reader has ended): a writer never
    // woken ends as it would have on its first wake-up, with an empty queue.
    void DropIdleWriter();
    TDClientReadThread *ReadThread = nullptr;
    TDClientWriteThread *WriteThread = nullptr;
    std::deque<std::string> PostedSend;
    std::size_t PostedBytes = 0;  // in PostedSend; guarded by hSendMutex
};

}  // namespace vkr
