// Compressed parts as the PC tool sends them, made with the lz4 library: per MiB of
// the part a 4-byte little-endian header, then one raw LZ4 block (header = its size)
// or the bytes stored as they are (header = 0x80000000 | count).
#pragma once

#include <lz4.h>

#include <stdint.h>
#include <string>

enum class chunk_kind { lz4, stored };

inline void put_le32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((char)(v >> (8 * i)));
}

inline std::string lz4_block(const std::string &raw)
{
    std::string block((size_t)LZ4_compressBound((int)raw.size()), '\0');
    int n = LZ4_compress_default(raw.data(), &block[0], (int)raw.size(), (int)block.size());
    block.resize(n > 0 ? (size_t)n : 0);
    return block;
}

// One chunk of `raw` (at most 1 MiB).
inline std::string make_chunk(const std::string &raw, chunk_kind kind)
{
    std::string out;
    if (kind == chunk_kind::stored) {
        put_le32(out, 0x80000000u | (uint32_t)raw.size());
        out += raw;
    } else {
        std::string block = lz4_block(raw);
        put_le32(out, (uint32_t)block.size());
        out += block;
    }
    return out;
}

// The chunks of a whole part; `pick(i)` chooses the kind of chunk i.
template <typename Pick>
std::string make_part(const std::string &part, Pick pick)
{
    std::string out;
    for (size_t off = 0, i = 0; off < part.size(); off += 0x100000, i++)
        out += make_chunk(part.substr(off, 0x100000), pick(i));
    return out;
}

inline std::string make_lz4_part(const std::string &part)
{
    return make_part(part, [](size_t) { return chunk_kind::lz4; });
}

// Bytes that compress but not to nothing: runs of a counter with noise.
inline std::string test_image(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)((i / 64) % 7 == 0 ? (x >> 24) : (i / 512) + seed);
    }
    return s;
}
