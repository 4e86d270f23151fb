// The worker threads of a handle reserve a small stack of their own, not the
// executable's default (commonly 1 or 2 MiB): with the default a 32-bit
// application would run out of its 2 GiB of address space long before a
// thousand handles. The reservation is read from each new thread's own
// stack bounds (its TEB) and the region the system reserved for it.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <set>
#include <vector>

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

}  // namespace

TEST(WorkerThreads, ReserveASmallStack) {
    vkrtest::ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.StartAcceptMany();
    const std::set<DWORD> before = ThreadsOfThisProcess();
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr) << GetLastError();
    std::vector<DWORD> workers;
    for (DWORD id : ThreadsOfThisProcess())
        if (!before.count(id)) workers.push_back(id);
    // The reader and the writer (other threads of the process may come and go).
    EXPECT_GE(workers.size(), 2u);
    int small = 0;
    for (DWORD id : workers) {
        const SIZE_T reserved = StackReservation(id);
        SCOPED_TRACE(testing::Message() << "thread " << id << " reserves " << reserved << " bytes");
        EXPECT_GT(reserved, 0u);
        if (reserved > 0 && reserved <= 512 * 1024) ++small;
    }
    EXPECT_GE(small, 2);
    EXPECT_EQ(VKR_Disconnect(h), 0u);
}
