// Reading the chunk list of an Android sparse image (made by img2simg) to choose where
// to cut it into pieces.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sparse {

struct Chunk {
    uint16_t type;    // 0xCAC1 RAW, 0xCAC2 FILL, 0xCAC3 DONT_CARE
    size_t offset;    // of the chunk header in the image
    uint64_t sector;  // output sector, relative to the partition
};

inline uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline std::vector<Chunk> chunks_of(const std::vector<unsigned char> &img)
{
    std::vector<Chunk> out;
    size_t off = 28;
    uint64_t sector = 0;
    for (uint32_t i = 0; i < le32(&img[20]); i++) {
        uint16_t type = (uint16_t)(img[off] | (img[off + 1] << 8));
        out.push_back({type, off, sector});
        sector += (uint64_t)le32(&img[off + 4]) * 8;
        off += le32(&img[off + 8]);
    }
    return out;
}

// The nth chunk of `type` (from 0) whose output starts at or after min_sector; or NULL.
inline const Chunk *find_chunk(const std::vector<Chunk> &cs, uint16_t type, uint64_t min_sector,
                               int nth = 0)
{
    for (const Chunk &c : cs) {
        if (c.type == type && c.sector >= min_sector && nth-- == 0)
            return &c;
    }
    return nullptr;
}

// Cut offsets every `step` bytes of an image of `size` bytes.
inline std::vector<size_t> every(size_t step, size_t size)
{
    std::vector<size_t> cuts;
    for (size_t c = step; c < size; c += step)
        cuts.push_back(c);
    return cuts;
}

} // namespace sparse
