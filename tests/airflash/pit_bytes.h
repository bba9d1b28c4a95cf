// The PIT as bytes, packed by hand (little-endian, fixed offsets) rather than through
// the service's records, so a shared misreading of the layout shows.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

namespace pitb {

const size_t kHeader = 28, kEntry = 132;

inline uint32_t get32(const std::vector<unsigned char> &t, size_t off)
{
    return t[off] | t[off + 1] << 8 | t[off + 2] << 16 | (uint32_t)t[off + 3] << 24;
}

inline void put32(std::vector<unsigned char> &t, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        t[off + i] = (unsigned char)(v >> (8 * i));
}

inline size_t entry(size_t i) { return kHeader + kEntry * i; }
inline uint32_t count(const std::vector<unsigned char> &t) { return get32(t, 4); }
inline void set_count(std::vector<unsigned char> &t, uint32_t c) { put32(t, 4, c); }
inline uint32_t first(const std::vector<unsigned char> &t, size_t i) { return get32(t, entry(i) + 20); }
inline void set_id(std::vector<unsigned char> &t, size_t i, uint32_t v) { put32(t, entry(i) + 8, v); }
inline void set_first(std::vector<unsigned char> &t, size_t i, uint32_t v) { put32(t, entry(i) + 20, v); }
inline void set_sectors(std::vector<unsigned char> &t, size_t i, uint32_t v) { put32(t, entry(i) + 24, v); }
// A name of 32 characters fills the field: no NUL follows it in the table.
inline void set_name(std::vector<unsigned char> &t, size_t i, const char *n)
{
    memset(&t[entry(i) + 36], 0, 32);
    memcpy(&t[entry(i) + 36], n, strlen(n));
}

inline void set_file_name(std::vector<unsigned char> &t, size_t i, const char *n)
{
    memset(&t[entry(i) + 68], 0, 32);
    memcpy(&t[entry(i) + 68], n, strlen(n));
}

// The table cut to its own size: header and `count` entries.
inline std::vector<unsigned char> own_size(const std::vector<unsigned char> &t)
{
    return std::vector<unsigned char>(t.begin(), t.begin() + entry(count(t)));
}

}  // namespace pitb
