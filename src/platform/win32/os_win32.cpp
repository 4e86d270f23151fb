#include "platform/os.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>

namespace vkr::os {

namespace {
HANDLE Native(std::uintptr_t raw) { return reinterpret_cast<HANDLE>(raw); }
std::uintptr_t Raw(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

void CloseRaw(std::uintptr_t raw) {
    if (raw != 0) CloseHandle(Native(raw));
}
}  // namespace

Mutex CreateMutexObject() { return Mutex{Raw(CreateMutexW(nullptr, FALSE, nullptr))}; }

Semaphore CreateSemaphoreObject(int32_t initial, int32_t maximum) {
    return Semaphore{Raw(CreateSemaphoreW(nullptr, initial, maximum, nullptr))};
}

uint32_t WaitForObject(Mutex h, uint32_t ms) { return WaitForSingleObject(Native(h.raw), ms); }
uint32_t WaitForObject(Semaphore h, uint32_t ms) { return WaitForSingleObject(Native(h.raw), ms); }

bool ReleaseMutexObject(Mutex h) { return ReleaseMutex(Native(h.raw)) != 0; }

bool ReleaseSemaphoreObject(Semaphore h, int32_t count) {
    return ReleaseSemaphore(Native(h.raw), count, nullptr) != 0;
}

void CloseObject(Mutex h) { CloseRaw(h.raw); }
void CloseObject(Semaphore h) { CloseRaw(h.raw); }

void SetLastErrorValue(uint32_t code) { SetLastError(code); }
uint32_t LastErrorValue() { return GetLastError(); }

namespace {
std::atomic<TickSource> g_tickSource{nullptr};
}

uint32_t SystemTickCount() { return GetTickCount(); }

uint32_t TickCount() {
    TickSource src = g_tickSource.load(std::memory_order_relaxed);
    return src ? src() : GetTickCount();
}

void SetTickSource(TickSource source) { g_tickSource.store(source); }

// ---- threads ------------------------------------------------------------

namespace {
// Each worker holds a reference on the module that contains this code and
// drops it only as its very last act, so an application that unloads the
// library while a worker runs or waits parked never leaves a thread in
// unmapped code (the library then stays loaded until its parked workers
// have idled out). StartSystemThread takes the reference on the creator's
// thread: taken by the new thread itself, it could come too late, after the
// application has already unloaded the library while the thread was still
// starting.
DWORD WINAPI ThreadEntry(LPVOID param);

bool ReferenceOwnModule(HMODULE *module, DWORD extraFlags) {
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | extraFlags,
                              reinterpret_cast<LPCWSTR>(&ThreadEntry), module) != 0;
}

DWORD WINAPI ThreadEntry(LPVOID param) {
    RunWorker(param);
    HMODULE self_module = nullptr;
    if (ReferenceOwnModule(&self_module, GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
        FreeLibraryAndExitThread(self_module, 0);  // drops the reference StartSystemThread took
    return 0;
}
}  // namespace

void *StartSystemThread(void *worker) {
    HMODULE module = nullptr;
    if (!ReferenceOwnModule(&module, 0)) return nullptr;  // the new thread's reference
    // A reservation of our own, not the executable's default (often 1 MiB or
    // more): with it a 32-bit process runs out of address space long before
    // a thousand handles.
    HANDLE h = CreateThread(nullptr, kWorkerStackSize, ThreadEntry, worker, STACK_SIZE_PARAM_IS_A_RESERVATION,
                            nullptr);
    if (!h) FreeLibrary(module);
    return h;
}

// A new thread runs on the process's CPUs, not its creator's, so a parked
// worker is left where it is as well. Nor is an ideal processor set: the
// creator's current processor says little about where it runs next, and the
// scheduler already spreads the ideal processors of new threads.
void ReadPlacement(Placement &p) {
    p.read = true;
    p.known = false;
}
bool PlaceSystemThread(void *, const Placement &) { return false; }

void JoinSystemThread(void *t) {
    WaitForSingleObject(static_cast<HANDLE>(t), INFINITE);
    CloseHandle(static_cast<HANDLE>(t));
}

void ReleaseSystemThreadSelf(void *t) { CloseHandle(static_cast<HANDLE>(t)); }

// ---- fork ---------------------------------------------------------------
// Windows has no fork: the generation never changes.

std::atomic<uint32_t> g_processGeneration{0};
void WatchForks(void (*)(), void (*)(), void (*)()) {}

// ---- sockets ------------------------------------------------------------

namespace {
WSADATA g_wsaData;  // filled at load, never read
}

bool SocketLibraryStart() { return WSAStartup(0x0002, &g_wsaData) == 0; }
void SocketLibraryCleanup() { WSACleanup(); }

Socket TcpSocket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

bool Connect(Socket s, uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    return connect(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

long Send(Socket s, const void *buf, std::size_t len) {
    int n = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
    return send(static_cast<SOCKET>(s), static_cast<const char *>(buf), n, 0);
}

std::size_t SendNow(Socket, const void *, std::size_t) { return 0; }

long Recv(Socket s, void *buf, std::size_t len) {
    return recv(static_cast<SOCKET>(s), static_cast<char *>(buf), static_cast<int>(len), 0);
}

void ShutdownBoth(Socket s) {
    shutdown(static_cast<SOCKET>(s), SD_BOTH);
    // Windows does not end a receive or send that is already blocked when
    // the socket is shut down (POSIX systems do). Cancelling the socket's
    // pending I/O ends them without closing the handle, whose value another
    // thread may still hold; any later call fails on the shut-down socket.
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}
void CloseSocket(Socket s) { closesocket(static_cast<SOCKET>(s)); }

uint32_t InetAddr(const char *text) { return inet_addr(text); }

uint32_t GetHostByNameFirst(const char *name) {
    hostent *he = gethostbyname(name);  // per-thread result in Winsock
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list || !he->h_addr_list[0]) return kInaddrNone;
    uint32_t a;
    memcpy(&a, he->h_addr_list[0], sizeof a);
    return a;
}

// ---- memory -------------------------------------------------------------

PageBlock::PageBlock(std::size_t size)
    : data_(static_cast<char *>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))),
      size_(size) {}

PageBlock::~PageBlock() {
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
}

void PageBlock::Recycle() {}  // freed by the destructor: Windows keeps no blocks

// ---- files --------------------------------------------------------------

FileReadResult ReadWholeFile(const char *path, std::string &out) {
    out.clear();
    int wlen = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (wlen <= 1) return FileReadResult::OpenFailed;  // empty or unconvertible name
    std::wstring wpath(static_cast<std::size_t>(wlen), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, &wpath[0], wlen);

    HANDLE f = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return FileReadResult::OpenFailed;

    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{f};
    // Only a file on disk holds firmware: reading a pipe or a device could
    // wait for ever, so they count as files that cannot be opened.
    if (GetFileType(f) != FILE_TYPE_DISK) return FileReadResult::OpenFailed;

    LARGE_INTEGER size;
    if (!GetFileSizeEx(f, &size)) return FileReadResult::ReadFailed;
    if (size.QuadPart >= 0x80000000LL) return FileReadResult::TooLarge;
    out.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!out.empty() && !ReadFile(f, &out[0], static_cast<DWORD>(out.size()), &got, nullptr))
        return FileReadResult::ReadFailed;
    out.resize(got);
    return FileReadResult::Ok;
}

}  // namespace vkr::os
