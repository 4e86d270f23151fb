#include "device/handle.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

#include "platform/guard.h"
#include "platform/spin.h"
#include "velkor.h"

namespace vkr {

namespace {

// Where devices live: slabs of slots that are never given back, and the
// devices whose VKR_Disconnect has finished, ready for the next Open. The
// slabs are published once and never move, so any thread can tell without
// a lock or a system call whether an address is one of the library's own
// devices, and read its tags directly: such memory is always mapped. Only
// VKR_Connect and VKR_Disconnect take the lock, for one push or pop; no
// command ever touches it.
class DeviceStore {
public:
    // A retired device, or a new one in a fresh slot (nullptr when no slot
    // can be had; the caller then makes one on the heap). Throws bad_alloc.
    TVClientSock *Take() {
        Hold hold(busy_);
        if (!retired_.empty()) {
            TVClientSock *d = retired_.back();
            retired_.pop_back();
            return d;
        }
        int k = slabs_.load(std::memory_order_relaxed);
        if (k == 0 || slab_[k - 1].used.load(std::memory_order_relaxed) == Capacity(k - 1)) {
            if (k == kMaxSlabs) return nullptr;
            void *mem = ::operator new(Capacity(k) * sizeof(TVClientSock), std::nothrow);
            if (!mem) return nullptr;
            slab_[k].base.store(static_cast<unsigned char *>(mem), std::memory_order_relaxed);
            slabs_.store(++k, std::memory_order_release);
        }
        Slab &s = slab_[k - 1];
        const std::size_t i = s.used.load(std::memory_order_relaxed);
        auto *d = new (s.base.load(std::memory_order_relaxed) + i * sizeof(TVClientSock)) TVClientSock;
        // Visible to Owns only once constructed.
        s.used.store(i + 1, std::memory_order_release);
        return d;
    }
    // false when the list cannot grow (the device is then left closing, never freed).
    bool Retire(TVClientSock *d) {
        Hold hold(busy_);
        try {
            retired_.push_back(d);
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    // h is the address of a constructed device in a slab.
    bool Owns(const void *h) const {
        const auto *p = static_cast<const unsigned char *>(h);
        const int k = slabs_.load(std::memory_order_acquire);
        for (int j = 0; j < k; ++j) {
            const unsigned char *base = slab_[j].base.load(std::memory_order_relaxed);
            if (p < base || p >= base + Capacity(j) * sizeof(TVClientSock)) continue;
            const auto off = static_cast<std::size_t>(p - base);
            return off % sizeof(TVClientSock) == 0 &&
                   off / sizeof(TVClientSock) < slab_[j].used.load(std::memory_order_acquire);
        }
        return false;
    }

    // Held across fork, so that a child never inherits the lists half
    // changed or the flag taken by a thread that does not run there.
    void LockForFork() {
        while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void UnlockAfterFork() { busy_.clear(std::memory_order_release); }

private:
    // 16, 32, ... slots, at most 1,024 a slab: a few slabs cover the usual
    // number of handles, and the search stays short.
    static constexpr int kMaxSlabs = 64;
    static constexpr std::size_t Capacity(int k) { return k < 6 ? std::size_t{16} << k : 1024; }
    struct Slab {
        std::atomic<unsigned char *> base{nullptr};
        std::atomic<std::size_t> used{0};
    };
    using Hold = os::SpinHold;
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::atomic<int> slabs_{0};
    Slab slab_[kMaxSlabs];
    std::vector<TVClientSock *> retired_;
};

DeviceStore &Devices() {
    // Never destroyed: a call may still read a retired device's tags while
    // the process exits.
    static DeviceStore *r = new DeviceStore;
    return *r;
}

void DevicesLockForFork() { Devices().LockForFork(); }
void DevicesUnlockAfterFork() { Devices().UnlockAfterFork(); }

}  // namespace

TVClientSock::TVClientSock() { ClientSock = new TDClientSock; }

TVClientSock::~TVClientSock() {
    // The reader may raise the semaphore until the transport has joined it.
    delete std::exchange(ClientSock, nullptr);
    if (hGotDataSem) os::CloseObject(std::exchange(hGotDataSem, {}));
}

TVClientSock *TVClientSock::Open() {
    // A new device holds no tags yet, a retired one none any more: until
    // VKR_Connect sets them, CheckHandle fails on it.
    DeviceStore &devices = Devices();
    os::WatchForks(DevicesLockForFork, DevicesUnlockAfterFork, DevicesUnlockAfterFork);
    TVClientSock *d = devices.Take();
    if (!d) {
        d = new TVClientSock;
    } else if (!d->ClientSock) {
        try {
            d->ClientSock = new TDClientSock;
        } catch (const std::bad_alloc &) {
            Devices().Retire(d);  // still closing, with no transport
            throw;
        }
    }
    d->hGotDataSem = os::CreateSemaphoreObject(0, 1);
    d->Timeout = VKR_DEFAULT_TIMEOUT_MS;
    d->Generation.store(os::ProcessGeneration(), std::memory_order_relaxed);
    // The caller's hold; from here on calls may enter.
    d->Users.store(1);
    if (!d->hGotDataSem) {
        d->Users.store(kClosing | 1);
        d->Leave();
        d->FinishClose();
        return nullptr;
    }
    return d;
}

bool TVClientSock::Enter() {
    uint32_t u = Users.load();
    do {
        if (u & kClosing) return false;
    } while (!Users.compare_exchange_weak(u, u + 1));
    return true;
}

void TVClientSock::Leave() { Users.fetch_sub(1); }

bool TVClientSock::BeginClose() {
    uint32_t u = Users.load();
    do {
        if (u & kClosing) return false;
    } while (!Users.compare_exchange_weak(u, u | kClosing));
    return true;
}

void TVClientSock::FinishClose() {
    // Every call still inside is stopped: each one woken passes the flag on
    // (WaitReply), and the flag is raised again here for as long as calls
    // remain, since one inside may have taken it without waiting (the drain
    // before a request). The flag's maximum of one stays as it is for data.
    for (int spins = 0; Users.load() != kClosing; ++spins) {
        StopWaiters();
        if (spins < 100) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ProCheck = 0;  // again: VKR_Connect may have set them while it still held the device
    PubCheck = 0;
    delete std::exchange(ClientSock, nullptr);
    if (hGotDataSem) os::CloseObject(std::exchange(hGotDataSem, {}));
    InBuf2.Release();
    if (!Devices().Retire(this)) {
        // Kept out of use for good: its tags stay 0 and it stays closing.
    }
}

void TVClientSock::DropInherited() {
    ProCheck = 0;
    PubCheck = 0;
    ClientSock->CloseInheritedCopy();
}

void TVClientSock::StopWaiters() {
    // At its maximum the release fails: the flag is up already.
    if (hGotDataSem) os::ReleaseSemaphoreObject(hGotDataSem, 1);
}

void TVClientSock::ClientSockGotData(void *self, TDClientSock *) {
    // At its maximum of 1 the release fails: the flag is already up.
    os::ReleaseSemaphoreObject(static_cast<TVClientSock *>(self)->hGotDataSem, 1);
}

static_assert(std::is_standard_layout<TVClientSock>::value, "tag offsets are taken with offsetof");

namespace {

// CheckHandle, with `extra` read in the same guarded copy as the tags (the
// count a command is given); *extraRead: extra was read whole.
uint32_t CheckTags(const void *h, const guard::InPiece &extra, bool *extraRead) {
    *extraRead = false;
    if (h == nullptr) return VKR_ERROR_INVALID_HANDLE;
    if (Devices().Owns(h)) {
        // One of ours: always mapped, the tags need no guard.
        const auto *d = static_cast<const TVClientSock *>(h);
        if (d->ProCheck.load(std::memory_order_relaxed) != kProCheckTag ||
            d->PubCheck.load(std::memory_order_relaxed) != kPubCheckTag)
            return VKR_ERROR_INVALID_HANDLE;
        *extraRead = guard::CopyIn(extra.dst, extra.src, extra.n);
        return 0;
    }
    // Both tags in one guarded copy of the span from the first to the last;
    // h itself may be any value, aligned or not.
    constexpr std::size_t kPro = offsetof(TVClientSock, ProCheck), kPub = offsetof(TVClientSock, PubCheck);
    static_assert(kPro < kPub, "the tags stand first and last");
    unsigned char span[kPub + sizeof(uint32_t) - kPro];
    const guard::InPiece pieces[] = {
        {span, reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(h) + kPro), sizeof span}, extra};
    const std::size_t whole = guard::ReadIn(pieces, 2);
    *extraRead = whole == 2;
    if (whole == 0) return VKR_ERROR_INVALID_HANDLE;
    uint32_t pro, pub;
    std::memcpy(&pro, span, sizeof pro);
    std::memcpy(&pub, span + (kPub - kPro), sizeof pub);
    return pro == kProCheckTag && pub == kPubCheckTag ? 0 : VKR_ERROR_INVALID_HANDLE;
}

}  // namespace

uint32_t CheckHandle(const void *h) {
    bool unused;
    return CheckTags(h, guard::InPiece{nullptr, nullptr, 0}, &unused);
}

uint32_t CheckHandle(const void *h, TVClientSock **dev) {
    if (uint32_t code = CheckHandle(h)) return code;
    // The only place a handle becomes a device again.
    *dev = static_cast<TVClientSock *>(const_cast<void *>(h));
    return 0;
}

uint32_t CommandPrologue(VKR_HANDLE h, TDeviceUse *dev) {
    bool unused;
    return CommandPrologue(h, dev, nullptr, nullptr, &unused);
}

uint32_t CommandPrologue(VKR_HANDLE h, TDeviceUse *dev, const int32_t *pCount, int32_t *count, bool *countRead) {
    const guard::InPiece extra{count, pCount, pCount ? sizeof *count : 0};
    if (uint32_t code = CheckTags(h, extra, countRead)) return code;
    auto *d = static_cast<TVClientSock *>(static_cast<void *>(h));
    // Before anything that could wait: a lock of an inherited device may
    // have been held by a thread of the parent at the fork.
    if (d->Inherited()) return VKR_ERROR_NOT_CONNECTED;
    if (!d->Enter()) return VKR_ERROR_INVALID_HANDLE;  // VKR_Disconnect has begun on it
    if (!d->ClientSock->bConnected) {
        d->Leave();
        return VKR_ERROR_NOT_CONNECTED;
    }
    dev->Hold(d);
    return 0;
}

}  // namespace vkr
