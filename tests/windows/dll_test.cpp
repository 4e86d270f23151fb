// VELKOR.dll as an application sees it: loaded next to the test program
// with LoadLibraryW, its export table, its calling conventions, the
// last-error value after VKR_Connect, and what loading and unloading do.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "support/badmem.h"
#include "support/peer.h"
#include "velkor.h"

using namespace vkrtest;

namespace {

struct Row {
    const char *fn;
    int argBytes;  // removed by the VBVKR_ entry
};
// In export order: row k has ordinals 3k-2 (VKR_), 3k-1 (_VKR_), 3k (VBVKR_).
// The same table the library's entries and its export list are made from.
const Row kRows[] = {
#define VKR_FUNCTION(ret, name, bytes, params, args, vbargs) {#name, bytes},
#include "exports_table.h"
#undef VKR_FUNCTION
};
static_assert(sizeof kRows / sizeof kRows[0] == 17, "seventeen functions");

std::wstring DllPath() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe, n);
    const std::size_t slash = path.find_last_of(L"\\/");
    return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + L"VELKOR.dll";
}

bool DllMapped() { return GetModuleHandleW(L"VELKOR.dll") != nullptr; }

// One LoadLibraryW reference, dropped on every path out of a test.
class Dll {
public:
    Dll() : h_(LoadLibraryW(DllPath().c_str())) {}
    ~Dll() { Free(); }
    Dll(const Dll &) = delete;
    Dll &operator=(const Dll &) = delete;

    HMODULE get() const { return h_; }
    void Free() {
        if (h_) FreeLibrary(h_);
        h_ = nullptr;
    }
    template <class Fn>
    Fn Get(const std::string &name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(h_, name.c_str())));
    }

private:
    HMODULE h_;
};

using ConnectC = VKR_HANDLE(VKR_CDECL *)(const char *, uint32_t);
using ConnectStd = VKR_HANDLE(VKR_STDCALL *)(const char *, uint32_t);
using DisconnectC = uint32_t(VKR_CDECL *)(VKR_HANDLE);

// Winsock keeps a per-process count of WSAStartup calls and offers no way
// to read it. WSACleanup succeeds while the count is above zero, so the
// count is the number of WSACleanup calls that succeed; the same number of
// WSAStartup calls put it back before anything else runs. Reaching zero
// closes the process's sockets, so the callers read it only while no
// socket is open.
int WinsockStartCount() {
    int n = 0;
    while (n < 10000 && WSACleanup() == 0) ++n;
    const int lastError = WSAGetLastError();
    WSADATA data;
    for (int i = 0; i < n; ++i) WSAStartup(MAKEWORD(2, 2), &data);
    EXPECT_EQ(lastError, WSANOTINITIALISED);
    return n;
}

// Polls a condition that raises no event, with a generous bound.
template <class Pred>
bool WaitUntil(Pred pred, DWORD timeoutMs = 10000) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!pred()) {
        if (GetTickCount64() >= end) return false;
        Sleep(5);
    }
    return true;
}

#if !defined(_WIN64)
// Calls fn with `count` 32-bit argument words pushed right to left and
// returns how many bytes of them are still on the stack afterwards: 0 when
// the callee removed them all (stdcall), 4 * count when it left them to the
// caller (cdecl). The stack pointer is restored either way.
extern "C" int32_t VkrCallMeasuringStack(const void *fn, const std::uintptr_t *args, uint32_t count, uint32_t *result);
__asm__(R"(
    .text
    .globl _VkrCallMeasuringStack
    .def _VkrCallMeasuringStack; .scl 2; .type 32; .endef
_VkrCallMeasuringStack:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %esp, %ebx
1:  testl %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)
    decl %ecx
    jmp 1b
2:  call *8(%ebp)
    movl 20(%ebp), %ecx
    movl %eax, (%ecx)
    movl %ebx, %eax
    subl %esp, %eax
    movl %ebx, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");
#endif

}  // namespace

TEST(Dll, AllNamesAndOrdinalsResolve) {
    Dll dll;
    ASSERT_NE(dll.get(), nullptr) << "VELKOR.dll not loadable, error " << GetLastError();
    for (int k = 1; k <= 17; ++k) {
        const std::string fn = kRows[k - 1].fn;
        SCOPED_TRACE(fn);
        FARPROC plain = GetProcAddress(dll.get(), ("VKR_" + fn).c_str());
        FARPROC under = GetProcAddress(dll.get(), ("_VKR_" + fn).c_str());
        FARPROC vb = GetProcAddress(dll.get(), ("VBVKR_" + fn).c_str());
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(vb, nullptr);
        EXPECT_EQ(under, plain);
        EXPECT_EQ(GetProcAddress(dll.get(), MAKEINTRESOURCEA(3 * k - 2)), plain);
        EXPECT_EQ(GetProcAddress(dll.get(), MAKEINTRESOURCEA(3 * k - 1)), plain);
        EXPECT_EQ(GetProcAddress(dll.get(), MAKEINTRESOURCEA(3 * k)), vb);
#ifdef _WIN64
        EXPECT_EQ(vb, plain);  // one calling convention: one entry
#endif
    }
    EXPECT_EQ(GetProcAddress(dll.get(), MAKEINTRESOURCEA(52)), nullptr);
}

// The export directory itself: module name, ordinal base, and exactly the
// 51 undecorated names, each bound to its ordinal.
TEST(Dll, ExportDirectory) {
    Dll dll;
    ASSERT_NE(dll.get(), nullptr);
    const auto *base = reinterpret_cast<const uint8_t *>(dll.get());
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    const IMAGE_DATA_DIRECTORY &dirEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dirEntry.VirtualAddress, 0u);
    const auto *dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dirEntry.VirtualAddress);

    EXPECT_STREQ(reinterpret_cast<const char *>(base + dir->Name), "VELKOR.dll");
    EXPECT_EQ(dir->Base, 1u);
    EXPECT_EQ(dir->NumberOfFunctions, 51u);
    ASSERT_EQ(dir->NumberOfNames, 51u);

    std::set<std::string> expected;
    for (int k = 1; k <= 17; ++k) {
        const std::string fn = kRows[k - 1].fn;
        expected.insert("VKR_" + fn + "@" + std::to_string(3 * k - 2));
        expected.insert("_VKR_" + fn + "@" + std::to_string(3 * k - 1));
        expected.insert("VBVKR_" + fn + "@" + std::to_string(3 * k));
    }
    const auto *names = reinterpret_cast<const DWORD *>(base + dir->AddressOfNames);
    const auto *ordinals = reinterpret_cast<const WORD *>(base + dir->AddressOfNameOrdinals);
    std::set<std::string> actual;
    for (DWORD i = 0; i < dir->NumberOfNames; ++i)
        actual.insert(std::string(reinterpret_cast<const char *>(base + names[i])) + "@" +
                      std::to_string(ordinals[i] + dir->Base));
    EXPECT_EQ(actual, expected);
}

// Every entry is called with harmless arguments: a null handle (6 at once;
// the count pointers, written on that path, point at scratch memory) and,
// for VKR_Connect, an address without access (998 at once). On 32-bit
// Windows the VBVKR_ entries must remove exactly their argument bytes and
// the plain entries none; on 64-bit there is one convention and the calls
// just have to return the right result.
TEST(Dll, EntriesKeepTheStackBalanced) {
    Dll dll;
    ASSERT_NE(dll.get(), nullptr);
    Pages noAccess(1, Pages::NoAccess);
    int32_t scratch[64] = {};
    for (const Row &row : kRows) {
        const std::string fn = row.fn;
        const bool isConnect = fn == "Connect";
        const std::uintptr_t scratchArg = reinterpret_cast<std::uintptr_t>(scratch);
        std::uintptr_t args[5] = {0, scratchArg, scratchArg, scratchArg, scratchArg};
        if (isConnect) args[0] = reinterpret_cast<std::uintptr_t>(noAccess.data());
        const uint32_t expected = fn == "LogEnable" ? 0u : isConnect ? 0u /* null handle */ : 6u;
        for (const char *prefix : {"VKR_", "_VKR_", "VBVKR_"}) {
            const std::string name = prefix + fn;
            SCOPED_TRACE(name);
            const bool stdcall = std::strcmp(prefix, "VBVKR_") == 0;
            const void *entry = dll.Get<const void *>(name);
            ASSERT_NE(entry, nullptr);
            SetLastError(12345);
            uint32_t result = 0xDEADBEEF;
#if defined(_WIN64)
            // Surplus arguments are harmless in the x64 convention: the caller owns the stack.
            using Any = uint32_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
            if (isConnect)
                result = reinterpret_cast<ConnectC>(entry)(reinterpret_cast<const char *>(noAccess.data()), 0) ? 1u
                                                                                                                : 0u;
            else
                result = reinterpret_cast<Any>(entry)(args[0], args[1], args[2], args[3], args[4]);
            (void)stdcall;
#else
            const int32_t left =
                VkrCallMeasuringStack(entry, args, static_cast<uint32_t>(row.argBytes / 4), &result);
            EXPECT_EQ(left, stdcall ? 0 : row.argBytes) << "argument bytes left on the stack";
#endif
            EXPECT_EQ(result, expected);
            if (isConnect) EXPECT_EQ(GetLastError(), VKR_ERROR_NOACCESS);
        }
    }
}

TEST(Dll, LastErrorAfterConnect) {
    Dll dll;
    ASSERT_NE(dll.get(), nullptr);
    auto connectC = dll.Get<ConnectC>("VKR_Connect");
    auto connectStd = dll.Get<ConnectStd>("VBVKR_Connect");
    auto disconnect = dll.Get<DisconnectC>("VKR_Disconnect");
    ASSERT_TRUE(connectC && connectStd && disconnect);

    for (bool viaStdcall : {false, true}) {
        SCOPED_TRACE(viaStdcall ? "VBVKR_Connect" : "VKR_Connect");
        auto connect = [&](const char *ip) { return viaStdcall ? connectStd(ip, 0) : connectC(ip, 0); };
        {
            ScriptedPeer peer;
            ASSERT_TRUE(peer.Listening());
            peer.Start();
            SetLastError(4321);
            VKR_HANDLE h = connect(peer.Ip().c_str());
            const DWORD err = GetLastError();
            EXPECT_NE(h, nullptr);
            EXPECT_EQ(err, 0u);
            if (h) {
                EXPECT_TRUE(peer.WaitConnections(1));
                EXPECT_EQ(disconnect(h), 0u);
                EXPECT_TRUE(peer.WaitClientClosed());
            }
        }
        const std::string nobody = NextLoopback();  // nothing listens here
        SetLastError(4321);
        EXPECT_EQ(connect(nobody.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), VKR_ERROR_NO_NET_OR_BAD_PATH);
    }
}

// Loading starts the socket library once and unloading cleans it up once,
// without a single call in between.
TEST(Dll, LoadAndUnloadStartAndCleanUpWinsockOnce) {
    ASSERT_FALSE(DllMapped()) << "VELKOR.dll is already loaded; the counts would not move";
    const int before = WinsockStartCount();
    {
        Dll dll;
        ASSERT_NE(dll.get(), nullptr);
        EXPECT_EQ(WinsockStartCount(), before + 1);
        dll.Free();
    }
    EXPECT_FALSE(DllMapped());
    EXPECT_EQ(WinsockStartCount(), before);
}

// An application that unloads the library with a handle still open: the
// connection's threads keep the module mapped until the connection ends,
// then the module goes away with them and the process carries on.
TEST(Dll, UnloadWithOpenHandle) {
    ASSERT_FALSE(DllMapped());
    const int winsockBefore = WinsockStartCount();  // no socket is open yet
    {
        auto peer = std::make_unique<ScriptedPeer>();
        ASSERT_TRUE(peer->Listening());
        peer->Start();
        Dll dll;
        ASSERT_NE(dll.get(), nullptr);
        auto connect = dll.Get<ConnectC>("VKR_Connect");
        ASSERT_NE(connect, nullptr);
        VKR_HANDLE h = connect(peer->Ip().c_str(), 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(peer->WaitConnections(1));
        dll.Free();
        EXPECT_TRUE(DllMapped()) << "unmapped under running connection threads";

        peer.reset();  // closes the connection: the reader and then the writer end
        EXPECT_TRUE(WaitUntil([] { return !DllMapped(); })) << "the connection's threads kept the module";
    }
    if (DllMapped()) return;  // reported above; the rest needs the module gone

    EXPECT_EQ(WinsockStartCount(), winsockBefore);
    // The process still works, and so does a fresh load of the library.
    Dll again;
    ASSERT_NE(again.get(), nullptr);
    auto logEnable = again.Get<uint32_t(VKR_CDECL *)()>("VKR_LogEnable");
    auto connect = again.Get<ConnectC>("VKR_Connect");
    ASSERT_TRUE(logEnable && connect);
    EXPECT_EQ(logEnable(), 0u);
    ScriptedPeer peer;
    peer.Start();
    VKR_HANDLE h = connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(again.Get<DisconnectC>("VKR_Disconnect")(h), 0u);
    EXPECT_TRUE(peer.WaitClientClosed());
}
