#include "transport/client_sock.h"

#include <new>
#include <utility>

#include "velkor.h"

namespace vkr {

namespace {
constexpr std::size_t kReceiveBlock = 65536;
constexpr int32_t kSendSemMax = 0x0FFFFFFF;
constexpr uint32_t kErrorCancelled = 1223;
constexpr std::size_t kKeptPage = 4096;

// Scoped hold of one of the transport's mutexes: released on every path.
class Lock {
public:
    explicit Lock(os::Mutex h) : h_(h) { os::WaitForObject(h_, os::kInfinite); }
    ~Lock() { os::ReleaseMutexObject(h_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    os::Mutex h_;
};
}  // namespace

uint32_t ResolveHost(const std::string &text) {
    uint32_t a = os::InetAddr(text.c_str());
    if (a != os::kInaddrNone) return a;
    a = os::GetHostByNameFirst(text.c_str());
    if (a == 0) return os::kInaddrNone;
    return a;
}

TDClientSock::TDClientSock() : RecvBlock(kReceiveBlock) {
    hInBufMutex = os::CreateMutexObject();
    hSendMutex = os::CreateMutexObject();
    hSendSem = os::CreateSemaphoreObject(0, kSendSemMax);
    hSocketMutex = os::CreateMutexObject();
    hRoomSem = os::CreateSemaphoreObject(0, 1);
}

TDClientSock::~TDClientSock() {
    Disconnect();
    JoinWorker(ReadThread);
    DropIdleWriter();
    JoinWorker(WriteThread);
    // Short replies touch only the block's first page: it can serve the
    // next connection as it is.
    if (RecvHigh <= kKeptPage) RecvBlock.Recycle();
    os::CloseObject(hInBufMutex);
    os::CloseObject(hSendMutex);
    os::CloseObject(hSendSem);
    os::CloseObject(hSocketMutex);
    os::CloseObject(hRoomSem);
}

void TDClientSock::Fire(const TNotifyEvent &ev) {
    if (!ev.Assigned()) return;
    try {
        ev.Method(ev.Self, this);
    } catch (...) {
        // A failing handler must not stop the connection.
    }
}

uint32_t TDClientSock::ConnectTo(const std::string &TarHost, uint16_t TarPort) {
    if (!hInBufMutex || !hSendMutex || !hSendSem || !hSocketMutex || !hRoomSem || !RecvBlock.data())
        return VKR_ERROR_NO_NETWORK;
    hSocket = os::TcpSocket();
    if (hSocket == os::kInvalidSocket) return VKR_ERROR_NO_NETWORK;
    if (!os::Connect(hSocket, ResolveHost(TarHost), TarPort)) {
        CloseAfterFailedConnect();
        return VKR_ERROR_NO_NET_OR_BAD_PATH;
    }
    hSendSocket = hSocket;
    bConnected = true;

    // Parked workers go to this thread's CPUs, as new threads would. The
    // writer is bound before the reader runs: a reader that ends at once
    // lets it go, and must find it there.
    os::Placement placement;
    WriteThread = new (std::nothrow) TDClientWriteThread;
    if (WriteThread) {
        WriteThread->MyClient = this;
        if (!WriteThread->Reserve(&placement)) delete std::exchange(WriteThread, nullptr);
    }
    if (WriteThread) {
        ReadThread = new (std::nothrow) TDClientReadThread;
        if (ReadThread) {
            ReadThread->MyClient = this;
            if (!ReadThread->Start(&placement)) delete std::exchange(ReadThread, nullptr);
        }
        if (!ReadThread) {
            DropIdleWriter();
            delete std::exchange(WriteThread, nullptr);
        }
    }
    if (!ReadThread) {
        // Without a reader nothing would ever close the socket.
        bConnected = false;
        CloseAfterFailedConnect();
        return VKR_ERROR_NO_NETWORK;
    }
    Fire(OnConnect);
    return 0;
}

void TDClientSock::WakeWriter() {
    int reserved = kWriterReserved;
    if (WriterState.load(std::memory_order_acquire) == kWriterReserved &&
        WriterState.compare_exchange_strong(reserved, kWriterWoken, std::memory_order_acq_rel))
        WriteThread->Wake();
}

void TDClientSock::DropIdleWriter() {
    int reserved = kWriterReserved;
    if (WriteThread && WriterState.compare_exchange_strong(reserved, kWriterDropped, std::memory_order_acq_rel))
        WriteThread->Drop(kErrorCancelled);
}

void TDClientSock::CloseAfterFailedConnect() {
    Lock lock(hSocketMutex);
    if (hSocket != os::kInvalidSocket) os::CloseSocket(std::exchange(hSocket, os::kInvalidSocket));
}

void TDClientSock::ShutdownIfOpen() {
    // A reader waiting for room stops too.
    bShutDown = true;
    if (hRoomSem) os::ReleaseSemaphoreObject(hRoomSem, 1);
    if (!hSocketMutex) return;
    Lock lock(hSocketMutex);
    if (hSocket != os::kInvalidSocket) {
        os::ShutdownBoth(hSocket);
        bSocketShut = true;
    }
}

void TDClientSock::ShutdownAndClose() {
    Lock lock(hSocketMutex);
    if (hSocket == os::kInvalidSocket) return;
    os::Socket s = std::exchange(hSocket, os::kInvalidSocket);
    if (!bSocketShut) os::ShutdownBoth(s);  // once is enough
    // A send in progress still uses the value; closing now would let the
    // system hand it to another socket before that send runs. The shutdown
    // makes the send fail at once, and the writer closes it on return.
    if (MarkClosed()) os::CloseSocket(s);
}

// The writer, the reader that closes the socket and a destructor that
// wakes a blocked send agree through SendState alone, so a send takes no
// lock. The socket is closed exactly once: by the closer when nobody uses
// it, else by the last user to leave; kSendDone records that the decision
// has been taken.
bool TDClientSock::MarkClosed() {
    uint32_t old = SendState.load();
    uint32_t next;
    do {
        next = old | kSendClosed;
        if (!(old & (kSendBusy | kSendWaking))) next |= kSendDone;
    } while (!SendState.compare_exchange_weak(old, next));
    return (next & kSendDone) && !(old & kSendDone);
}

bool TDClientSock::ReleaseSend(uint32_t bit) {
    uint32_t old = SendState.load();
    uint32_t next;
    do {
        next = old & ~bit;
        if ((old & kSendClosed) && !(next & (kSendBusy | kSendWaking)) && !(old & kSendDone)) next |= kSendDone;
    } while (!SendState.compare_exchange_weak(old, next));
    return (next & kSendDone) && !(old & kSendDone);
}

bool TDClientSock::BeginSend() {
    if (!(SendState.fetch_or(kSendBusy) & kSendClosed)) return true;
    if (ReleaseSend(kSendBusy)) os::CloseSocket(hSendSocket);
    return false;
}

void TDClientSock::EndSend() {
    if (ReleaseSend(kSendBusy)) os::CloseSocket(hSendSocket);
}

void TDClientSock::WakeBlockedCalls() {
    ShutdownIfOpen();
    // A send may still run on a socket the reader has taken out of use;
    // while this holds kSendWaking nobody closes it under us.
    if (!(SendState.fetch_or(kSendWaking) & kSendDone)) os::ShutdownBoth(hSendSocket);
    if (ReleaseSend(kSendWaking)) os::CloseSocket(hSendSocket);
}

template <class T>
void TDClientSock::JoinWorker(T *&t) {
    if (!t) return;
    // One shutdown wakes a blocked receive or send on POSIX systems and
    // normally on Windows too, where it also cancels the socket's pending
    // I/O; Wine can miss a cancel that lands between two pieces of a long
    // send, so the wake-up is repeated until the worker is out.
    while (!t->WaitEnded(100)) WakeBlockedCalls();
    delete std::exchange(t, nullptr);
}

void TDClientSock::Disconnect() {
    // Once is enough; a worker that does not end is woken again by the join.
    if (!bShutDown.load(std::memory_order_relaxed)) ShutdownIfOpen();
}

void TDClientSock::CloseInheritedCopy() {
    // kSendDone is set before the socket is closed, so without it the
    // descriptor was still open at the fork and this process holds a copy;
    // with it the number may already name another descriptor here.
    if (!(SendState.fetch_or(kSendDone) & kSendDone)) os::CloseSocket(hSendSocket);
}

bool TDClientSock::PostSendStr(std::string &&Buf) {
    if (Buf.empty()) return true;
    // A long message (a firmware upload) goes to the writer whole: what does
    // not fit the socket at once would have to be moved to the front of the
    // string again, and the hand-off costs nothing beside its own sending.
    // (A caller's own send only happens with nothing queued, so it is never
    // refused by the queue's bound.)
    if (os::kSendNow && Buf.size() <= kDirectSendMax && SendDirect(Buf)) return true;
    bool wake;
    {
        // Queued and counted in one step, so that a caller finding the count
        // at 0 knows that nothing of an earlier post waits in the queue.
        Lock lock(hSendMutex);
        const std::size_t n = Buf.size();
        if (!PostedSend.empty() && (n > kPostedSendLimit || PostedBytes > kPostedSendLimit - n)) return false;
        PostedSend.push_back(std::move(Buf));
        PostedBytes += n;
        wake = !(SendLoad.fetch_add(1, std::memory_order_acq_rel) & kDirectSending);
    }
    if (wake) {
        WakeWriter();
        os::ReleaseSemaphoreObject(hSendSem, 1);
    }
    return true;
}

bool TDClientSock::SendDirect(std::string &Buf) {
    uint32_t idle = 0;
    if (!SendLoad.compare_exchange_strong(idle, kDirectSending, std::memory_order_acquire,
                                          std::memory_order_relaxed))
        return false;
    // The socket stays blocking: the flag makes this one send take only what
    // fits now. The writer is idle, so this thread alone uses the send side.
    std::size_t sent = 0;
    if (BeginSend()) {
        sent = os::SendNow(hSendSocket, Buf.data(), Buf.size());
        EndSend();
    }
    const bool rest = sent < Buf.size();
    if (rest) {
        // The writer sends the rest, and fails as it would have on a broken
        // or closed connection. Unsent bytes count toward the queue's bound,
        // and the rest is always taken: the queue was empty when this send
        // began.
        Buf.erase(0, sent);
        Lock lock(hSendMutex);
        PostedBytes += Buf.size();
        PostedSend.push_front(std::move(Buf));
    }
    // Hand over: the rest and everything posted meanwhile are the writer's.
    uint32_t old = SendLoad.load(std::memory_order_relaxed), next;
    do next = (old & ~kDirectSending) + (rest ? 1 : 0);
    while (!SendLoad.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (next > 0) {
        WakeWriter();
        os::ReleaseSemaphoreObject(hSendSem, static_cast<int32_t>(next));
    }
    return true;
}

std::size_t TDClientSock::QueuedBytes() {
    Lock lock(hSendMutex);
    return PostedBytes;
}

std::string TDClientSock::GetPostedSend() {
    os::WaitForObject(hSendSem, os::kInfinite);
    Lock lock(hSendMutex);
    if (PostedSend.empty()) return std::string();
    std::string s = std::move(PostedSend.front());
    PostedSend.pop_front();
    PostedBytes -= s.size();
    return s;
}

std::string TDClientSock::ReceiveStr() {
    std::string out;
    // Nothing waits: no lock. A receive appending just now counts as after
    // this call; its OnGotData follows anyway.
    if (!bInBufFilled.load(std::memory_order_acquire)) return out;
    bool wake = false;
    {
        Lock lock(hInBufMutex);
        out.swap(InBuf);
        bInBufFilled.store(false, std::memory_order_relaxed);
        if (bReaderWaits && !out.empty()) {
            bReaderWaits = false;
            wake = true;
        }
    }
    if (wake) os::ReleaseSemaphoreObject(hRoomSem, 1);
    return out;
}

void TDClientSock::ReceiveAppend(std::string &dst) {
    if (!bInBufFilled.load(std::memory_order_acquire)) return;
    bool wake = false;
    {
        Lock lock(hInBufMutex);
        wake = bReaderWaits && !InBuf.empty();
        // Short replies are copied and the reader keeps its buffer; a long
        // burst changes hands whole.
        if (dst.empty() && InBuf.size() > 4096) dst.swap(InBuf);
        else dst += InBuf;
        if (InBuf.capacity() > 4096) std::string().swap(InBuf);  // a burst's memory goes
        else InBuf.clear();
        bInBufFilled.store(false, std::memory_order_relaxed);
        if (wake) bReaderWaits = false;
    }
    if (wake) os::ReleaseSemaphoreObject(hRoomSem, 1);
}

uint32_t TDClientReadThread::Execute() {
    TDClientSock *c = MyClient;
    uint32_t code = 0;
    try {
        char *const block = c->RecvBlock.data();
        std::size_t room = TDClientSock::kInBufLimit;  // InBuf starts empty
        for (;;) {
            if (room == 0) {
                // Full: nothing more is received until a caller takes bytes,
                // so TCP holds the module back instead of this process's
                // memory growing. A shutdown ends the wait as it would end a
                // receive.
                if (c->bShutDown) {
                    code = VKR_ERROR_NOT_CONNECTED;
                    break;
                }
                os::WaitForObject(c->hRoomSem, os::kInfinite);
                Lock lock(c->hInBufMutex);
                room = TDClientSock::kInBufLimit - c->InBuf.size();
                c->bReaderWaits = room == 0;
                continue;
            }
            long n = os::Recv(c->hSocket, block, room < kReceiveBlock ? room : kReceiveBlock);
            if (n <= 0) {
                code = VKR_ERROR_NOT_CONNECTED;
                break;
            }
            if (static_cast<std::size_t>(n) > c->RecvHigh) c->RecvHigh = static_cast<std::size_t>(n);
            {
                // One hold per receive: the append and the room left for the next.
                Lock lock(c->hInBufMutex);
                c->InBuf.append(block, static_cast<std::size_t>(n));
                c->bInBufFilled.store(true, std::memory_order_release);
                room = TDClientSock::kInBufLimit - c->InBuf.size();
                c->bReaderWaits = room == 0;
            }
            c->Fire(c->OnGotData);
        }
    } catch (...) {
        code = 0;
    }
    c->bConnected = false;
    // The writer stops: at once if it never ran, else at this wake-up.
    c->DropIdleWriter();
    os::ReleaseSemaphoreObject(c->hSendSem, 1);
    c->ShutdownAndClose();
    c->Fire(c->OnDisconnect);
    return code;
}

uint32_t TDClientWriteThread::Execute() {
    TDClientSock *c = MyClient;
    uint32_t code = 0;
    try {
        for (;;) {
            std::string s = c->GetPostedSend();
            if (s.empty()) {
                code = kErrorCancelled;
                break;
            }
            if (!c->BeginSend()) {
                code = VKR_ERROR_NOT_CONNECTED;
                break;
            }
            long sent = os::Send(c->hSendSocket, s.data(), s.size());
            c->EndSend();
            c->SendLoad.fetch_sub(1, std::memory_order_acq_rel);
            if (sent < 1) {
                code = VKR_ERROR_NOT_CONNECTED;
                break;
            }
        }
    } catch (...) {
        code = 0;
    }
    // Woken by the reader's end: the reader has left its loop and closes the
    // socket itself.
    if (code != kErrorCancelled) c->ShutdownIfOpen();
    return code;
}

}  // namespace vkr
