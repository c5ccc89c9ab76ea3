// CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, initial and final
// value 0xFFFFFFFF), the checksum behind the builder's stable identifiers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace specforge::kern {

uint32_t crc32(const unsigned char* data, size_t size);

}  // namespace specforge::kern
