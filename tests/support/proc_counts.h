// What the process holds of the system: open descriptors or handles and
// threads, for the tests that a connection leaves nothing behind. Also a
// bounded wait for state that no event announces (a thread's exit code, a
// kernel task that is reaped just after its join returned).
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace vkrtest {

struct ProcCounts {
    long handles = -1;  // Linux: entries of /proc/self/fd; Windows: GetProcessHandleCount
    long threads = -1;  // Linux: entries of /proc/self/task; Windows: Toolhelp snapshot
};

#ifndef _WIN32
inline long CountDirEntries(const char *path) {
    DIR *d = opendir(path);
    if (!d) return -1;
    long n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}
#endif

#ifdef _WIN32
// The system-wide handle table, for where GetProcessHandleCount is a stub
// that answers 0 (Wine).
inline long CountHandlesFromSystemTable() {
    struct Entry {
        ULONG ownerPid;
        BYTE objectType;
        BYTE flags;
        USHORT value;
        PVOID object;
        ULONG access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using QueryFn = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    const ULONG kSystemHandleInformation = 16;
    const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<char> buf(1 << 16);
    LONG status;
    ULONG needed = 0;
    while ((status = query(kSystemHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed)) ==
           kInfoLengthMismatch)
        buf.resize(buf.size() * 2);
    if (status < 0) return -1;
    const auto *table = reinterpret_cast<const Table *>(buf.data());
    const DWORD pid = GetCurrentProcessId();
    long n = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].ownerPid == pid) ++n;
    return n;
}
#endif

inline ProcCounts CountProcess() {
    ProcCounts c;
#ifdef _WIN32
    DWORD h = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &h) && h > 0) c.handles = static_cast<long>(h);
    else c.handles = CountHandlesFromSystemTable();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        THREADENTRY32 te;
        te.dwSize = sizeof te;
        const DWORD pid = GetCurrentProcessId();
        long n = 0;
        for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
            if (te.th32OwnerProcessID == pid) ++n;
        CloseHandle(snap);
        c.threads = n;
    }
#else
    c.handles = CountDirEntries("/proc/self/fd");  // includes the directory's own descriptor
    c.threads = CountDirEntries("/proc/self/task");
#endif
    return c;
}

// Polls pred until it holds or timeoutMs has passed; true when it held.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace vkrtest
