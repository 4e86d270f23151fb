// The worker threads of a handle reserve a small stack of their own, not the
// executable's default (commonly 1 or 2 MiB; this program's is 2 MiB): with
// the default a 32-bit application would run out of its 2 GiB of address
// space long before a thousand handles. The reservation is read from each
// new thread's own stack bounds (its TEB) and the region the system
// reserved for it.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <set>
#include <vector>

#include "platform/os.h"
#include "support/peer.h"
#include "velkor.h"

namespace {

std::set<DWORD> ThreadsOfThisProcess() {
    std::set<DWORD> ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(e.th32ThreadID);
    CloseHandle(snap);
    return ids;
}

// The part of THREAD_BASIC_INFORMATION that is read here.
struct ThreadBasicInformation {
    LONG ExitStatus;
    PVOID TebBaseAddress;
    HANDLE UniqueProcess, UniqueThread;
    ULONG_PTR AffinityMask;
    LONG Priority, BasePriority;
};
using NtQueryInformationThreadFn = LONG(WINAPI *)(HANDLE, int, PVOID, ULONG, PULONG);

// Bytes of address space reserved for the stack of thread `id`: from the
// base of the reservation that holds it up to the stack's top; 0 when it
// cannot be found.
SIZE_T StackReservation(DWORD id) {
    static const auto query = reinterpret_cast<NtQueryInformationThreadFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    if (!query) return 0;
    HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    if (!t) return 0;
    ThreadBasicInformation info{};
    const LONG status = query(t, 0 /* ThreadBasicInformation */, &info, sizeof info, nullptr);
    CloseHandle(t);
    if (status != 0 || !info.TebBaseAddress) return 0;
    const auto *tib = static_cast<const NT_TIB *>(info.TebBaseAddress);
    const auto top = reinterpret_cast<ULONG_PTR>(tib->StackBase);
    MEMORY_BASIC_INFORMATION m{};
    if (!VirtualQuery(reinterpret_cast<LPCVOID>(top - 1), &m, sizeof m)) return 0;
    return top - reinterpret_cast<ULONG_PTR>(m.AllocationBase);
}

// Wine reserves at least 1 MiB for any thread's stack, whatever is asked.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

SIZE_T DefaultReservation() {
    const auto *base = reinterpret_cast<const BYTE *>(GetModuleHandleW(nullptr));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    return static_cast<SIZE_T>(nt->OptionalHeader.SizeOfStackReserve);
}

}  // namespace

TEST(WorkerThreads, ReserveASmallStack) {
    vkrtest::ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.StartAcceptMany();
    // New workers, not ones an earlier connection left parked.
    vkr::os::EndParkedWorkers();
    const std::set<DWORD> before = ThreadsOfThisProcess();
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr) << GetLastError();
    std::vector<DWORD> workers;
    for (DWORD id : ThreadsOfThisProcess())
        if (!before.count(id)) workers.push_back(id);

    // The system rounds a reservation up to its 64 KiB granularity.
    SIZE_T expected = (vkr::os::kWorkerStackSize + 0xFFFF) & ~static_cast<SIZE_T>(0xFFFF);
    if (UnderWine() && expected < 0x100000) expected = 0x100000;
    ASSERT_LT(expected, DefaultReservation()) << "the check needs a larger default than the workers' size";
    // The reader and the writer (other threads of the process may come and go).
    int workersSeen = 0;
    testing::Message sizes;
    for (DWORD id : workers) {
        const SIZE_T reserved = StackReservation(id);
        sizes << " " << reserved;
        if (reserved == expected) ++workersSeen;
    }
    EXPECT_EQ(workersSeen, 2) << "expected two threads reserving " << expected << " bytes; new threads reserve"
                              << sizes;
    EXPECT_EQ(VKR_Disconnect(h), 0u);
}
