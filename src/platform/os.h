// Thin operating-system layer: the Win32 objects the library is written
// against (mutexes, semaphores, waits, last-error, tick count, threads,
// sockets), implemented directly on Windows and on POSIX elsewhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vkr::os {

// ---- synchronisation objects -------------------------------------------
// Handles of the two kinds of object: pointer-sized, and of distinct types
// so that a mutex cannot be handed to a semaphore call or the other way
// round. The default value (0) names no object.
struct Mutex {
    std::uintptr_t raw = 0;
    explicit operator bool() const { return raw != 0; }
};
struct Semaphore {
    std::uintptr_t raw = 0;
    explicit operator bool() const { return raw != 0; }
};

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

Mutex CreateMutexObject();                                          // unnamed, not owned
Semaphore CreateSemaphoreObject(int32_t initial, int32_t maximum);  // unnamed
// kWaitObject0, kWaitTimeout or kWaitFailed
uint32_t WaitForObject(Mutex h, uint32_t ms);
uint32_t WaitForObject(Semaphore h, uint32_t ms);
bool ReleaseMutexObject(Mutex h);
bool ReleaseSemaphoreObject(Semaphore h, int32_t count);  // fails when it would pass the maximum
void CloseObject(Mutex h);  // no object: nothing happens
void CloseObject(Semaphore h);

// ---- per-thread last-error value ----------------------------------------
void SetLastErrorValue(uint32_t code);
uint32_t LastErrorValue();

// ---- millisecond tick counter (wraps every 2^32 ms) ----------------------
uint32_t TickCount();
using TickSource = uint32_t (*)();
// Replaces the tick source (nullptr restores the system's); for tests.
void SetTickSource(TickSource source);
uint32_t SystemTickCount();

// ---- threads ------------------------------------------------------------
// Stack reserved for each thread: the workers only receive, send and
// signal. Sanitizer builds need far larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStackSize = 1024 * 1024;
#else
constexpr std::size_t kWorkerStackSize = 128 * 1024;
#endif

// A thread object is created without its thread running; Start runs
// Execute on a worker thread, whose result becomes the exit code. Destroying
// the object sets the stop request, waits without limit for the body to end
// and gives the worker back. A class that overrides Execute must call Join
// in its own destructor: a thread that has only just been started
// dispatches Execute through the object, which must still be whole then.
//
// Workers are kept: a worker whose body has ended and been joined waits,
// parked, for the next Start in the process (at most kMaxParkedWorkers, each
// ending after an idle time without work), so that a new connection does
// not pay for creating and ending two threads. A worker nobody joins ends
// after the idle time too. Nothing parked survives fork: a child starts
// with no parked workers. The pool has a lock of its own, taken only by
// Start, by a join, and by a worker that ends after idling.
// The CPUs the thread that starts workers may run on, read once for all
// the workers it takes from the pool (a connection takes two), and only when
// it takes a parked one: a new thread inherits its creator's CPUs by itself
// on POSIX systems. A parked worker keeps the CPUs of the connection it
// served before, so it is moved to the new creator's when they differ: a
// program that pins its threads gets its connections' workers on the same
// CPUs as a fresh thread would be. (Windows gives a new thread the process's
// CPUs, not its creator's, and so does the pool: nothing is moved there.)
struct Placement {
    bool read = false;   // the caller's CPUs were looked up
    bool known = false;  // and mask holds them
    alignas(8) unsigned char mask[128];
};
// Fills p with the calling thread's CPUs (one system call).
void ReadPlacement(Placement &p);
// Moves the worker's system thread to p's CPUs; false when that failed.
bool PlaceSystemThread(void *t, const Placement &p);

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // placement (may be null): the starting thread's CPUs, shared by the
    // workers it starts for one connection.
    bool Start(Placement *placement = nullptr);
    // Start in two steps: Reserve binds a worker to this thread (as Start
    // does, and fails as it would) without running the body; Wake runs it.
    // A reserved thread that is never woken is let go by Drop, which gives
    // its worker back and records code as the body's result, as if the body
    // had run and returned it. Wake and Drop are called once between them,
    // and only after Reserve succeeded.
    bool Reserve(Placement *placement = nullptr);
    void Wake();
    void Drop(uint32_t code);
    // Waits up to ms milliseconds for the body to end; true once it has (or
    // when it never ran). The thread is joined then.
    bool WaitEnded(uint32_t ms);
    bool Terminated() const { return bTerminated; }
    uint32_t ExitCode() const { return exitCode; }  // final once the body has returned

protected:
    virtual uint32_t Execute() = 0;
    // Sets the stop request, waits for the body and gives the worker back;
    // later calls return at once.
    void Join();

public:
    // Runs Execute and records its result; called on the worker only.
    uint32_t RunBody();

private:
    void GiveBack();
    void *hThread = nullptr;  // the worker running the body
    std::atomic<bool> bTerminated{false};
    std::atomic<uint32_t> exitCode{0};
};

constexpr std::size_t kMaxParkedWorkers = 16;
constexpr uint32_t kWorkerIdleMs = 5000;
// For tests: the idle time (0 restores the default), the number of parked
// workers, the number of workers whose thread has not ended (parked, busy or
// done and not yet joined), and ending every parked worker (returns once
// they are gone).
void SetWorkerIdleTime(uint32_t ms);
std::size_t ParkedWorkers();
std::size_t LiveWorkers();
void EndParkedWorkers();

// The system's side of a worker (platform files): a thread with the worker
// stack size that runs RunWorker(worker); nullptr when none can be made.
void *StartSystemThread(void *worker);
void RunWorker(void *worker);
// Waits for the thread to end and releases it.
void JoinSystemThread(void *t);
// Run by the thread itself as it ends on its own: nobody will join it.
void ReleaseSystemThreadSelf(void *t);

// ---- fork (POSIX) ----------------------------------------------------------
// A count of the forks this process descends from, bumped in the child of
// every fork and never on Windows. A handle records it when it connects, so
// a call tells a handle inherited from the parent with one load and no
// system call.
extern std::atomic<uint32_t> g_processGeneration;
inline uint32_t ProcessGeneration() { return g_processGeneration.load(std::memory_order_relaxed); }
// Hooks run around every fork, the bump included; registered on the first
// call only (later calls do nothing). prepare runs in the forking thread
// before the fork, parent and child after it.
void WatchForks(void (*prepare)(), void (*parent)(), void (*child)());

// ---- sockets ------------------------------------------------------------
using Socket = std::intptr_t;
constexpr Socket kInvalidSocket = -1;
constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;

bool SocketLibraryStart();    // once at load
void SocketLibraryCleanup();  // once at unload

Socket TcpSocket();  // AF_INET, SOCK_STREAM, IPPROTO_TCP; kInvalidSocket on failure
// addr in network byte order, port in host order
bool Connect(Socket s, uint32_t addr, uint16_t port);
// Sends the whole buffer in one call; result as the system's send.
long Send(Socket s, const void *buf, std::size_t len);
// Whether SendNow can send without blocking on a blocking socket that has no
// options set: POSIX systems take a per-call flag; Windows has no such
// call, so there every send goes through the writer thread.
#if defined(_WIN32)
constexpr bool kSendNow = false;
#else
constexpr bool kSendNow = true;
#endif
// Sends what the socket takes at once without waiting for room: the bytes
// sent (0 when none went, also on an error, which the next blocking Send
// meets again).
std::size_t SendNow(Socket s, const void *buf, std::size_t len);
long Recv(Socket s, void *buf, std::size_t len);
void ShutdownBoth(Socket s);
void CloseSocket(Socket s);
uint32_t InetAddr(const char *text);          // the system's inet_addr
uint32_t GetHostByNameFirst(const char *name);  // first IPv4 address, kInaddrNone on failure

// ---- memory ---------------------------------------------------------------
// Pages taken straight from the system and given back when the object goes:
// not zero-filled by us (the system hands out zero pages), resident only
// once touched, and returned whole, never left behind in a heap. data() is
// null when the system refused.
class PageBlock {
public:
    explicit PageBlock(std::size_t size);
    ~PageBlock();
    PageBlock(const PageBlock &) = delete;
    PageBlock &operator=(const PageBlock &) = delete;
    char *data() const { return data_; }
    std::size_t size() const { return size_; }
    // For a block whose use touched only its first page: it may be kept for
    // the next PageBlock of its size instead of going back to the system.
    void Recycle();

private:
    char *data_;
    std::size_t size_;
};

// ---- files --------------------------------------------------------------
enum class FileReadResult { Ok, OpenFailed, TooLarge, ReadFailed };
// Reads the whole file at path (ANSI code page on Windows) into out.
// TooLarge: 2 GiB or more. Throws std::bad_alloc when out cannot grow.
FileReadResult ReadWholeFile(const char *path, std::string &out);


}  // namespace vkr::os
