// Compressed parts: the decompression stage's chunk expansion (LZ4 blocks and stored
// chunks) over one part whose size and last-part flag the input chooses. The part's
// bytes are a buffer of their exact size and the output buffer is exactly the part's
// size, so a read or write outside either is caught. A part that expands must give
// exactly its size; one that does not must be refused with a negative error value.
//
// Input: bytes 0-3 = the part's expanded size (little-endian), byte 4 = flags (bit 0:
// the image's last part), then the compressed part (4-byte chunk headers and payloads).
#include "cd_smp.h"
#include "v3_smp.h"

#include "fuzz_root.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_root("fuzz_lz4");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    uint32_t part_size = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 |
                         (uint32_t)data[3] << 24;
    uint32_t length = (uint32_t)(size - 5);

    struct v3_smp_request req;
    memset(&req, 0, sizeof(req));
    strcpy(req.name, "SYSTEM");
    req.buffer = (unsigned char *)malloc(length ? length : 1);
    req.length = length;
    req.last = data[4] & 1;
    req.compressed = 1;
    req.part_size = part_size;
    // A part the worker's scratch could hold gets an output of exactly its size; any
    // other size meets a small output it must refuse to fill.
    uint32_t out_cap = (part_size >= 1 && part_size <= V3_SMP_SLOT_SIZE) ? part_size : 4096;
    unsigned char *out = (unsigned char *)malloc(out_cap);
    if (req.buffer == NULL || out == NULL)
        abort();
    memcpy(req.buffer, data + 5, length);

    uint32_t out_size = 0xDEADBEEFu;
    int r = cd_expand_part(&req, out, out_cap, &out_size);
    if (r > 0 || (r == 0 && out_size != part_size)) {
        fprintf(stderr, "fuzz_lz4: result %d, %u of %u bytes\n", r, out_size, part_size);
        abort();
    }
    free(out);
    free(req.buffer);
    return 0;
}
