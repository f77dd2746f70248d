// Little-endian fields of byte layouts (sectors, records, files), read and
// written one field at a time at named offsets.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t LoadU16(const uint8_t* p, size_t offset) {
    // Both bytes are promoted to int before the shift, so the bytes 34 12 give 0x1234. Nothing is
    // checked here: `offset + 1` must lie inside the caller's buffer.
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}
inline uint32_t LoadU32(const uint8_t* p, size_t offset) {
    // Each byte is widened to unsigned first; a promoted int shifted by 24 would reach the sign
    // bit for a top byte of 0x80 or more.
    return static_cast<uint32_t>(p[offset]) | (static_cast<uint32_t>(p[offset + 1]) << 8) |
           (static_cast<uint32_t>(p[offset + 2]) << 16) | (static_cast<uint32_t>(p[offset + 3]) << 24);
}
inline void StoreU16(uint8_t* p, size_t offset, uint16_t v) {
    p[offset] = static_cast<uint8_t>(v);
    p[offset + 1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, size_t offset, uint32_t v) {
    p[offset] = static_cast<uint8_t>(v);
    p[offset + 1] = static_cast<uint8_t>(v >> 8);
    p[offset + 2] = static_cast<uint8_t>(v >> 16);
    p[offset + 3] = static_cast<uint8_t>(v >> 24);
}
inline uint64_t LoadU64(const uint8_t* p, size_t offset) {
    // The upper half becomes 64 bits wide before the shift, since a 32-bit value cannot be shifted
    // by 32.
    return LoadU32(p, offset) | (uint64_t{LoadU32(p, offset + 4)} << 32);
}
inline void StoreU64(uint8_t* p, size_t offset, uint64_t v) {
    StoreU32(p, offset, static_cast<uint32_t>(v));
    StoreU32(p, offset + 4, static_cast<uint32_t>(v >> 32));
}
