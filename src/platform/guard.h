// Guarded access to caller memory: every routine returns false instead of
// crashing when the memory cannot be read (or written). These are the only
// places where the library touches memory that the application handed in
// and that the interface promises to check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vkr::guard {

// Set up and tear down the fault handling (Windows: exception handler and
// thread-local guard frame); called at library load and unload.
void Init();
void Shutdown();

bool CopyIn(void *dst, const void *src, std::size_t n);   // read n bytes of caller memory
bool CopyOut(void *dst, const void *src, std::size_t n);  // write n bytes of caller memory
bool Fill(void *dst, uint8_t value, std::size_t n);       // write value into n bytes
bool ProbeRead(const void *src, std::size_t n);            // n bytes are readable
bool CStrLen(const char *s, std::size_t *len);            // length up to the first zero byte

// One range of a write to caller memory: n bytes from src, or n zero bytes
// when src is null.
struct OutPiece {
    void *dst;
    const void *src;
    std::size_t n;
};
// Writes the pieces in order, in one access where the system allows, and
// stops at the first that cannot be written whole (whose bytes up to the
// bad page may be written, as with CopyOut and Fill). Returns how many were
// written whole: the same outcome as CopyOut/Fill on each piece in turn.
std::size_t WriteOut(const OutPiece *pieces, std::size_t count);
// WriteOut done as CopyOut/Fill on each piece in turn.
std::size_t WriteOutEach(const OutPiece *pieces, std::size_t count);

// ReadIn's counterpart: n bytes of caller memory at src into dst.
struct InPiece {
    void *dst;
    const void *src;
    std::size_t n;
};
// Reads the pieces in order, in one access where the system allows, and
// stops at the first that cannot be read whole; returns how many were read
// whole: the same outcome as CopyIn on each piece in turn.
std::size_t ReadIn(const InPiece *pieces, std::size_t count);
std::size_t ReadInEach(const InPiece *pieces, std::size_t count);

// Copies a C string of the caller's; a null pointer gives empty text.
// Throws std::bad_alloc when the copy does not fit in memory.
bool CopyCString(const char *s, std::string &out);

inline bool ReadI32(const int32_t *p, int32_t *out) { return CopyIn(out, p, sizeof *out); }
inline bool WriteI32(int32_t *p, int32_t v) { return CopyOut(p, &v, sizeof v); }

}  // namespace vkr::guard
