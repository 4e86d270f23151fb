// libFuzzer target: any file content gives the same result and message from
// the library's word-at-a-time builder as from the step-by-step reference,
// and never a read outside the content (the input is copied to a buffer of
// exactly its size so AddressSanitizer sees the edge).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/upload_reference.h"
#include "upload/hexfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    char *exact = static_cast<char *>(std::malloc(size ? size : 1));
    if (size) std::memcpy(exact, data, size);
    std::string want, got;
    const uint32_t expected = vkrtest::ReferenceMessage(std::string(exact, size), want);
    const uint32_t result = vkr::BuildUploadMessage(std::string_view(exact, size), got);
    std::free(exact);
    if (result != expected || (expected == 0 && got != want)) std::abort();
    return 0;
}
