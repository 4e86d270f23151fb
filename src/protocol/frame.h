// Frames on the module connection: one length byte and up to 255 content
// bytes. Integers on the wire are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "bytes.h"
#include "velkor_protocol.h"

namespace vkr {

// The protocol's words, shapes and sizes.
namespace protocol = velkor::protocol;

constexpr std::size_t kMaxFrameContent = protocol::kMaxFrameContent;

// Content wrapped in a frame; content past 255 bytes is dropped.
Bytes MakeFrame(std::string_view content);
// Appends MakeFrame(content) to out.
void AppendFrame(Bytes &out, std::string_view content);
// Cuts the first complete frame (length byte included) off the front of
// buffer; empty, with buffer unchanged, when no complete frame is there.
Bytes TakeFrame(Bytes &buffer);
Bytes IntToBytes(uint32_t v);
// Little-endian value of the first one to four bytes; 0 for none.
uint32_t BytesToInt(std::string_view b);

// One frame (or the part of one after its status word), held in place:
// at most a length byte and 255 content bytes, so a reply needs no heap.
class TFrameBytes {
public:
    static constexpr std::size_t kCapacity = kMaxFrameContent + 1;
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const char *data() const { return b_; }
    void clear() { n_ = 0; }
    void assign(std::string_view v) {
        n_ = v.size() < kCapacity ? v.size() : kCapacity;
        std::memcpy(b_, v.data(), n_);
    }
    operator std::string_view() const { return {b_, n_}; }
    operator Bytes() const { return Bytes(b_, n_); }

private:
    std::size_t n_ = 0;
    char b_[kCapacity];
};

// Received bytes waiting to be cut into frames. A frame is taken by moving
// an offset past it, and the bytes already taken are dropped only when more
// are appended, so cutting a frame costs its own length, never the length
// of what waits behind it. Reads and assignments see only the bytes not yet
// taken.
class TFrameBuffer {
public:
    TFrameBuffer() = default;
    TFrameBuffer &operator=(Bytes bytes) {
        buf_ = std::move(bytes);
        pos_ = 0;
        return *this;
    }
    operator Bytes() const { return buf_.substr(pos_); }
    std::size_t size() const { return buf_.size() - pos_; }
    bool empty() const { return pos_ == buf_.size(); }
    // Keeps the memory for the next bytes.
    void clear() {
        buf_.clear();
        pos_ = 0;
    }
    // Gives the memory back as well.
    void Release() {
        Bytes().swap(buf_);
        pos_ = 0;
    }
    void Append(Bytes &&more);
    // The buffer to append to, with the bytes already taken dropped.
    Bytes &Tail() {
        if (pos_ == buf_.size()) buf_.clear();
        else if (pos_ > 0) buf_.erase(0, pos_);
        pos_ = 0;
        return buf_;
    }
    // Puts a frame cut off by TakeFrame back in front.
    void PutBack(std::string_view frame) { buf_.insert(pos_, frame.data(), frame.size()); }
    // The length byte in front; 0 also when nothing waits.
    uint8_t FrontLength() const { return empty() ? 0 : static_cast<uint8_t>(buf_[pos_]); }
    // TakeFrame on the bytes not yet taken.
    Bytes TakeFrame();
    // The same into a frame held in place: false, with out untouched, when
    // no complete frame waits.
    bool TakeFrame(TFrameBytes &out);

private:
    Bytes buf_;
    std::size_t pos_ = 0;  // bytes of buf_ already taken
};

// A frame's length byte (0 for no bytes at all): the count a module reports
// in front of a reply's payload.
uint8_t FrameLength(std::string_view frame);
// The content a frame's length byte announces, cut short where fewer bytes
// follow; empty for no bytes at all.
std::string_view FrameContent(std::string_view frame);

}  // namespace vkr
