/*
 * Builds and cuts frames made of one length byte and their content, and converts little-endian
 * integers. Framing truncates content past kMaxFrameContent. Cutting returns nothing and leaves
 * the buffer unchanged until the whole frame has arrived. TFrameBuffer cuts by moving pos_, and
 * Append drops the bytes already taken only when new ones arrive.
 */
#include "protocol/frame.h"

#include <cstring>

namespace vkr {

void AppendFrame(Bytes &out, std::string_view content) {
    // Truncation example: 300 content bytes give n = 255, so only the first 255 are framed.
    const std::size_t n = content.size() < kMaxFrameContent ? content.size() : kMaxFrameContent;
    out.push_back(static_cast<char>(n));
    out.append(content.data(), n);
}

Bytes MakeFrame(std::string_view content) {
    // Built in place and copied once: most requests fit the string itself.
    char frame[kMaxFrameContent + 1];
    const std::size_t n = content.size() < kMaxFrameContent ? content.size() : kMaxFrameContent;
    frame[0] = static_cast<char>(n);
    std::memcpy(frame + 1, content.data(), n);
    return Bytes(frame, n + 1);
}

Bytes TakeFrame(Bytes &buffer) {
    if (buffer.empty()) return Bytes();
    const std::size_t len = static_cast<uint8_t>(buffer[0]);
    // The buffer "\x03ab" holds 3 bytes but needs 4, so nothing is cut yet.
    if (buffer.size() < len + 1) return Bytes();
    Bytes frame = buffer.substr(0, len + 1);
    buffer.erase(0, len + 1);
    return frame;
}

void TFrameBuffer::Append(Bytes &&more) {
    if (empty()) {
        buf_.swap(more);  // the usual case: nothing waits, the new bytes become the buffer
        pos_ = 0;
        return;
    }
    // The taken bytes go first, so the appended bytes land directly behind the untaken ones.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_ += more;
}

Bytes TFrameBuffer::TakeFrame() {
    if (empty()) return Bytes();
    const std::size_t len = static_cast<uint8_t>(buf_[pos_]);
    if (size() < len + 1) return Bytes();
    Bytes frame = buf_.substr(pos_, len + 1);
    pos_ += len + 1;
    return frame;
}

bool TFrameBuffer::TakeFrame(TFrameBytes &out) {
    if (empty()) return false;
    const std::size_t len = static_cast<uint8_t>(buf_[pos_]);
    if (size() < len + 1) return false;
    // len + 1 is at most 256, which equals kCapacity, so a whole frame always fits.
    out.assign(std::string_view(buf_.data() + pos_, len + 1));
    pos_ += len + 1;
    return true;
}

Bytes IntToBytes(uint32_t v) {
    const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    return Bytes(b, 4);
}

uint32_t BytesToInt(std::string_view b) {
    uint32_t v = 0;
    const std::size_t n = b.size() < 4 ? b.size() : 4;
    // Bytes 01 02 give 0x0201.
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
}

uint8_t FrameLength(std::string_view frame) { return frame.empty() ? 0 : static_cast<uint8_t>(frame[0]); }

std::string_view FrameContent(std::string_view frame) {
    if (frame.empty()) return {};
    // substr stops at the end of frame when fewer bytes follow than the length byte announces.
    return frame.substr(1, FrameLength(frame));
}

}  // namespace vkr
