// Digital outputs and line configuration.
#include "api.h"
#include "commands/commands.h"
#include "velkor_protocol.h"
#include "platform/guard.h"

namespace vkr::api {

namespace {

// Largest counts whose request still fits one frame: a longer one would be
// cut, and the module would get an inner length promising missing bytes.
constexpr int32_t kMaxConfigure = protocol::kMaxConfigBytes;
constexpr int64_t kMaxWriteAll = protocol::kMaxDataBytes;
constexpr int64_t kMaxMasked = protocol::kMaxDataBytes;

// Callers pass a count already checked to be positive, so &out[0] points into a non-empty buffer;
// a null source fails before any copy.
bool CopyCaller(Bytes &out, const uint8_t *p, int32_t n) {
    if (p == nullptr) return false;
    out.resize(static_cast<std::size_t>(n));
    return guard::CopyIn(&out[0], p, out.size());
}

}  // namespace

uint32_t DIO_Configure(VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pConfig, const uint8_t *pPortBits) {
    TDeviceUse dev;
    if (uint32_t r = CommandPrologue(Handle, &dev)) return Refuse(r, pNumBytes);
    int32_t n = 0;
    // A count that cannot be read or written back ends the call with nothing sent and the count
    // left alone, since Refuse could not write it either.
    if (!TakeCount(pNumBytes, &n)) return VKR_ERROR_NOACCESS;
    if (n <= 0 || n > kMaxConfigure) return Refuse(VKR_ERROR_BAD_LENGTH, pNumBytes);
    // One port bit per line, rounded up to whole bytes: 10 lines need 2 bytes, 8 lines need 1.
    const int32_t p = n / 8 + (n % 8 != 0 ? 1 : 0);
    Bytes config, portBits;
    if (!CopyCaller(config, pConfig, n) || !CopyCaller(portBits, pPortBits, p))
        return Refuse(VKR_ERROR_NOACCESS, pNumBytes);
    Bytes content(protocol::kConfigure.code);
    AppendFrame(content, config);
    AppendFrame(content, portBits);
    // The request holds the command code, then the configuration and the port bits as two inner
    // frames; on success the count takes the module's reported count.
    return FinishWrite(ExchangeCommand(*dev, MakeFrame(content), protocol::kWriteOk.data(), 1), pNumBytes);
}

uint32_t DIO_WriteAll(VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pData) {
    TDeviceUse dev;
    if (uint32_t r = CommandPrologue(Handle, &dev)) return Refuse(r, pNumBytes);
    int32_t n = 0;
    if (!TakeCount(pNumBytes, &n)) return VKR_ERROR_NOACCESS;
    if (n <= 0 || n > kMaxWriteAll) return Refuse(VKR_ERROR_BAD_LENGTH, pNumBytes);
    Bytes data;
    if (!CopyCaller(data, pData, n)) return Refuse(VKR_ERROR_NOACCESS, pNumBytes);
    Bytes content(protocol::kWriteAll.code);
    AppendFrame(content, data);
    return FinishWrite(ExchangeCommand(*dev, MakeFrame(content), protocol::kWriteOk.data(), 1), pNumBytes);
}

uint32_t DIO_Write1(VKR_HANDLE Handle, int32_t BitIndex, uint32_t Value) {
    TDeviceUse dev;
    if (uint32_t r = CommandPrologue(Handle, &dev)) return r;
    if (BitIndex < 0 || BitIndex >= protocol::kLineCount) return VKR_ERROR_INVALID_INDEX;
    char maskAndData[2 * protocol::kPortCount] = {};
    // The line's bit goes into mask byte BitIndex/8, and into the matching data byte only when
    // Value's low byte is nonzero: BitIndex 10 with Value 1 sets 0x04 in mask byte 1 and in data
    // byte kPortCount+1, while Value 0x100 sends the data bit as 0.
    maskAndData[BitIndex / 8] = static_cast<char>(1u << (BitIndex % 8));
    if ((Value & 0xFF) != 0) maskAndData[protocol::kPortCount + BitIndex / 8] = maskAndData[BitIndex / 8];
    Bytes content(protocol::kWriteMasked.code);
    AppendFrame(content, std::string_view(maskAndData, sizeof maskAndData));
    // There is no count to update, so the module's result is returned as it is.
    return ExchangeCommand(*dev, MakeFrame(content), protocol::kWriteOk.data(), 1).Result;
}

uint32_t DIO_WriteMasked(VKR_HANDLE Handle, int32_t *pMaskSize, const uint8_t *pMask, int32_t *pDataSize,
                         const uint8_t *pData) {
    TDeviceUse dev;
    if (uint32_t r = CommandPrologue(Handle, &dev)) return Refuse(r, pMaskSize, pDataSize);
    // Both counts must be readable and writable before either is changed.
    int32_t m = 0, d = 0;
    if (!TakeCount(pMaskSize, &m) || !TakeCount(pDataSize, &d)) return VKR_ERROR_NOACCESS;
    // The sum is taken in 64 bits, so two large counts cannot overflow and slip under the limit.
    if (m <= 0 || d <= 0 || static_cast<int64_t>(m) + d > kMaxMasked)
        return Refuse(VKR_ERROR_BAD_LENGTH, pMaskSize, pDataSize);
    Bytes maskAndData, data;
    if (!CopyCaller(maskAndData, pMask, m) || !CopyCaller(data, pData, d))
        return Refuse(VKR_ERROR_NOACCESS, pMaskSize, pDataSize);
    // The mask bytes come first, then the data, in one inner frame.
    maskAndData += data;
    Bytes content(protocol::kWriteMasked.code);
    AppendFrame(content, maskAndData);
    return FinishWrite(ExchangeCommand(*dev, MakeFrame(content), protocol::kWriteOk.data(), 1), pMaskSize, pDataSize);
}

}  // namespace vkr::api
