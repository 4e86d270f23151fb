// The connection handle that the application holds: one module connection
// and the state the command exchange needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "bytes.h"
#include "platform/os.h"
#include "protocol/frame.h"
#include "transport/client_sock.h"
#include "velkor.h"

namespace vkr {

// A lock for a region that never waits, sends or allocates much.
class TByteLock {
public:
    void lock() {
        while (busy_.exchange(true, std::memory_order_acquire))
            while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { busy_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> busy_{false};
};

constexpr uint32_t kProCheckTag = 0x564B5231u;  // "VKR1"
constexpr uint32_t kPubCheckTag = 0x4B52A55Au;

class TVClientSock final {
public:
    TVClientSock();
    ~TVClientSock();
    TVClientSock(const TVClientSock &) = delete;
    TVClientSock &operator=(const TVClientSock &) = delete;

    // Read through guarded copies by CheckHandle, from any thread.
    std::atomic<uint32_t> ProCheck{0};
    TDClientSock *ClientSock = nullptr;
    TFrameBuffer InBuf2;
    // Held by a call only while it moves bytes into InBuf2, cuts a frame off
    // it or empties it; never over a wait or a send. Calls on one handle
    // should not overlap; when they do anyway, a reply goes to whichever call
    // cuts it first, but InBuf2 is never changed by two threads at once.
    // Held for a few instructions at a time, so it is a bare flag: a thread
    // that finds it taken (only calls that overlap on one handle can) yields
    // until it is free. Handles share no lock with one another.
    TByteLock InBuf2Mutex;
    os::Semaphore hGotDataSem;
    std::atomic<uint32_t> Timeout{2000};
    // Calls inside the device (VKR_Connect's own setup counts as one), with
    // kClosing added once VKR_Disconnect has begun on it.
    std::atomic<uint32_t> Users{0};
    // The process generation that opened the device (os::ProcessGeneration);
    // atomic since a stale handle may read it while Open reuses the memory.
    std::atomic<uint32_t> Generation{0};
    std::atomic<uint32_t> PubCheck{0};

    static constexpr uint32_t kClosing = 0x80000000u;

    // The device was opened by the process this one was forked from: its
    // threads do not run here, and its locks may have been held at the fork.
    bool Inherited() const { return Generation.load(std::memory_order_relaxed) != os::ProcessGeneration(); }
    // VKR_Disconnect on an inherited device: closes this process's copy of
    // the socket, never shutting down the connection the parent still uses,
    // and takes no lock. The copy of the device is left as it is.
    void DropInherited();

    static void ClientSockGotData(void *self, TDClientSock *Sender);

    // A device with a new transport and semaphore, held once by the caller
    // (Leave when done); nullptr when a system object cannot be created.
    // Its memory may be that of a device disconnected before: device memory
    // is never given back, so that a call still holding a stale handle reads
    // a device's tags and use count, never freed memory. Throws bad_alloc.
    static TVClientSock *Open();
    // One more call inside; false once the device is closing.
    bool Enter();
    void Leave();
    bool Closing() const { return (Users.load() & kClosing) != 0; }
    // Starts closing: false when another VKR_Disconnect got there first.
    bool BeginClose();
    // After BeginClose: wakes a call waiting on the flag; one that sees the
    // close leaves with 2250 and calls this again for the next.
    void StopWaiters();
    // After BeginClose: stops every call still inside and waits until the
    // last has left, then releases
    // the transport (joining its threads) and the semaphore and keeps the
    // memory for a later Open.
    void FinishClose();
};

// A device held by a call: entered by CommandPrologue, left on every path
// out of the call.
class TDeviceUse {
public:
    TDeviceUse() = default;
    ~TDeviceUse() {
        if (dev_) dev_->Leave();
    }
    TDeviceUse(const TDeviceUse &) = delete;
    TDeviceUse &operator=(const TDeviceUse &) = delete;
    void Hold(TVClientSock *dev) { dev_ = dev; }
    TVClientSock &operator*() const { return *dev_; }
    TVClientSock *operator->() const { return dev_; }
    TVClientSock *get() const { return dev_; }

private:
    TVClientSock *dev_ = nullptr;
};

// 0 when h points at a live handle, else ERROR_INVALID_HANDLE (6); never
// faults, whatever h points at.
uint32_t CheckHandle(const void *h);
// The same check; on 0, *dev is the device behind h (else left alone).
uint32_t CheckHandle(const void *h, TVClientSock **dev);
// The checks that open every command, handle then connection: 0 with the
// device held by *dev until the call ends, or 6 or 2250 with *dev empty. A
// device that VKR_Disconnect is closing counts as an invalid handle.
uint32_t CommandPrologue(VKR_HANDLE h, TDeviceUse *dev);
// The same, reading the count at pCount in the same guarded access as the
// handle's tags; *countRead tells whether *count holds it (false too when
// the handle is refused before it is read).
uint32_t CommandPrologue(VKR_HANDLE h, TDeviceUse *dev, const int32_t *pCount, int32_t *count, bool *countRead);
// What the application holds for a device.
inline VKR_HANDLE HandleOf(TVClientSock *dev) { return reinterpret_cast<VKR_HANDLE>(dev); }

}  // namespace vkr
