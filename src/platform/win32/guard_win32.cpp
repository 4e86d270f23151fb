// Guarded memory access on Windows without compiler support for SEH.
//
// A guarded routine records a landing point with __builtin_setjmp, stores
// it in a thread-local slot, performs the bare memory access and clears the
// slot. A vectored exception handler, on an access fault of a thread whose
// slot is set, rewrites the frame, stack and instruction pointers of the
// faulting context to the landing point and resumes there. Nothing but the
// memory access runs while the slot is set: no locks, no allocation, no
// destructors. Probing with VirtualQuery races with other threads changing
// protections; ReadProcessMemory ignores protections under Wine.
#include "platform/guard.h"

#include <windows.h>

#include <cstring>

namespace vkr::guard {

namespace {

DWORD g_slot = TLS_OUT_OF_INDEXES;
PVOID g_handler = nullptr;

#ifndef STATUS_GUARD_PAGE_VIOLATION
#define STATUS_GUARD_PAGE_VIOLATION ((DWORD)0x80000001L)
#endif

bool IsMemoryFault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case STATUS_GUARD_PAGE_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    // 32-bit Wine under qemu-user reports access faults this way; a guarded
    // body executes nothing but loads and stores, so it can only mean a fault.
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return true;
    default:
        return false;
    }
}

LONG CALLBACK GuardHandler(PEXCEPTION_POINTERS info) {
    if (g_slot == TLS_OUT_OF_INDEXES || !IsMemoryFault(info->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    auto **landing = static_cast<void **>(TlsGetValue(g_slot));
    if (!landing) return EXCEPTION_CONTINUE_SEARCH;
    TlsSetValue(g_slot, nullptr);
    CONTEXT *ctx = info->ContextRecord;
    // __builtin_setjmp buffer: [0] frame pointer, [1] resume address, [2] stack pointer
#if defined(_WIN64)
    ctx->Rbp = reinterpret_cast<DWORD64>(landing[0]);
    ctx->Rip = reinterpret_cast<DWORD64>(landing[1]);
    ctx->Rsp = reinterpret_cast<DWORD64>(landing[2]);
#else
    ctx->Ebp = reinterpret_cast<DWORD>(landing[0]);
    ctx->Eip = reinterpret_cast<DWORD>(landing[1]);
    ctx->Esp = reinterpret_cast<DWORD>(landing[2]);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

enum class Op { CopyIn, CopyOut, Fill, Probe, StrLen };

// One routine for every access so that there is exactly one landing point.
__attribute__((noinline)) bool Guarded(Op op, void *dst, const void *src, std::size_t n, uint8_t value,
                                       std::size_t *len) {
    const DWORD saved = GetLastError();
    void *landing[5];
    if (__builtin_setjmp(landing)) {
        SetLastError(saved);
        return false;
    }
    TlsSetValue(g_slot, landing);
    __asm__ __volatile__("" ::: "memory");
    switch (op) {
    case Op::CopyIn:
    case Op::CopyOut:
        std::memcpy(dst, src, n);
        break;
    case Op::Fill:
        std::memset(dst, value, n);
        break;
    case Op::Probe: {
        auto *p = static_cast<const volatile uint8_t *>(src);
        for (std::size_t i = 0; i < n; i += 4096) (void)p[i];
        (void)p[n - 1];
        break;
    }
    case Op::StrLen: {
        auto *p = static_cast<const volatile char *>(src);
        std::size_t i = 0;
        while (p[i] != 0) ++i;
        *len = i;
        break;
    }
    }
    __asm__ __volatile__("" ::: "memory");
    TlsSetValue(g_slot, nullptr);
    SetLastError(saved);
    return true;
}

}  // namespace

void Init() {
    if (g_slot != TLS_OUT_OF_INDEXES) return;
    g_slot = TlsAlloc();
    g_handler = AddVectoredExceptionHandler(1, GuardHandler);
}

void Shutdown() {
    if (g_handler) RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
    if (g_slot != TLS_OUT_OF_INDEXES) TlsFree(g_slot);
    g_slot = TLS_OUT_OF_INDEXES;
}

bool CopyIn(void *dst, const void *src, std::size_t n) {
    return n == 0 || Guarded(Op::CopyIn, dst, src, n, 0, nullptr);
}
bool CopyOut(void *dst, const void *src, std::size_t n) {
    return n == 0 || Guarded(Op::CopyOut, dst, src, n, 0, nullptr);
}
bool Fill(void *dst, uint8_t value, std::size_t n) {
    return n == 0 || Guarded(Op::Fill, dst, nullptr, n, value, nullptr);
}
// Each access is a plain copy under the handler: nothing to gain by merging.
std::size_t WriteOut(const OutPiece *pieces, std::size_t count) { return WriteOutEach(pieces, count); }
std::size_t ReadIn(const InPiece *pieces, std::size_t count) { return ReadInEach(pieces, count); }
bool ProbeRead(const void *src, std::size_t n) {
    return n == 0 || Guarded(Op::Probe, nullptr, src, n, 0, nullptr);
}
bool CStrLen(const char *s, std::size_t *len) { return Guarded(Op::StrLen, nullptr, s, 0, 0, len); }

}  // namespace vkr::guard
