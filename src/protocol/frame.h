// Frames on the module connection: one length byte and up to 255 content
// bytes. Integers on the wire are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bytes.h"

namespace vkr {

constexpr std::size_t kMaxFrameContent = 255;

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

// A frame's length byte (0 for no bytes at all): the count a module reports
// in front of a reply's payload.
uint8_t FrameLength(std::string_view frame);
// The content a frame's length byte announces, cut short where fewer bytes
// follow; empty for no bytes at all.
std::string_view FrameContent(std::string_view frame);

}  // namespace vkr
