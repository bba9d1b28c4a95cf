// Sparse image writer: expands an Android sparse image into its partition while the
// image streams in piece by piece, without ever holding the whole image. RAW data is
// written straight from the piece, FILL chunks from a pattern in the scratch buffer,
// DONT_CARE chunks are skipped. Chunk headers, fill values and sectors may be split
// between pieces; the partial state is kept here between calls.
//
// While an image is in transfer the partition's first block holds zeros with a marker
// at byte 1024 and the image's own first block waits in the block-0 hold; on SUPER the
// first 12 KiB, once written, are read back, blanked and restored after the last piece.
// Every size and sector sum is 64-bit, and no chunk may reach past the partition.
//
// The many small writes of a piece go to the kernel's cache and the device is synced
// once before the piece is reported written, so a write the device fails late fails
// that piece. A failed piece is synced too: what it left cached fails no later write.
#include "qf_ext4.h"

#include "qf_emmc.h"
#include "qf_log.h"
#include "qf_util.h"

#include <stdbool.h>
#include <string.h>
#include <sys/mman.h>

#define SPARSE_MAGIC 0xED26FF3Au
#define SPARSE_MAJOR_VERSION 1u
#define SPARSE_FILE_HDR_SIZE 28u
#define SPARSE_CHUNK_HDR_SIZE 12u
#define SPARSE_BLOCK_SIZE 4096u

#define CHUNK_TYPE_RAW 0xCAC1u
#define CHUNK_TYPE_FILL 0xCAC2u
#define CHUNK_TYPE_DONT_CARE 0xCAC3u

#define SECTOR_SIZE 512u
#define SECTORS_PER_BLOCK (SPARSE_BLOCK_SIZE / SECTOR_SIZE)

#define SCRATCH_SIZE 0x5A00000u      // fill pattern, then the partial sector
#define FILL_PATTERN_MAX 0x100000u   // a FILL chunk is written 1 MiB at a time at most
#define TAIL_OFFSET FILL_PATTERN_MAX // where the partial sector sits in the scratch buffer
#define RAW_WRITE_MAX 0x1E00000u     // largest single write of RAW data (30 MiB)
#define FILL_VALUE_SIZE 4u

#define SUPER_NAME "SUPER"
#define SUPER_HOLD_SIZE 0x3000u
#define SUPER_HOLD_SECTORS (SUPER_HOLD_SIZE / SECTOR_SIZE)

#define BLOCK0_MARKER_OFFSET 1024u
#define BLOCK0_MARKER_SIZE 16u

static const unsigned char block0_marker[BLOCK0_MARKER_SIZE] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
};

static const char CHECK_FN[] = "check_ext4_compressed_image";
static const char WRITE_FN[] = "write_ext4_compressed_image";

// What a chunk step did with the piece.
enum chunk_step {
    STEP_FAIL = -1,  // invalid stream or failed device access; the image is abandoned
    STEP_DONE = 0,   // the chunk (or its header) is complete
    STEP_MORE = 1,   // the piece is used up inside the chunk; the next piece goes on
};

struct chunk_kind {
    uint16_t type;
    bool data_is_blocks;  // total size = header + the chunk's blocks (RAW)
    uint32_t data_size;   // otherwise: total size = header + this many bytes
    enum chunk_step (*data)(unsigned char **pos, uint32_t *remaining);  // NULL: no data
};

// The writer's state: one image at a time, kept between its pieces.
struct ext4_writer {
    unsigned char *scratch;                  // SCRATCH_SIZE bytes while an image is open
    unsigned char header[SPARSE_FILE_HDR_SIZE];
    uint32_t total_chunks;                   // from the file header
    uint32_t chunks_seen;                    // chunk headers completed so far
    bool started;                            // the first piece has been taken
    unsigned char chunk_hdr[SPARSE_CHUNK_HDR_SIZE];
    uint32_t chunk_hdr_len;                  // bytes of chunk_hdr collected
    bool chunk_pending;                      // header complete, data still to come
    const struct chunk_kind *kind;           // of the pending chunk
    uint64_t chunk_bytes;                    // the pending chunk's output size
    uint64_t chunk_done;                     // RAW: bytes written; FILL: value bytes taken
    unsigned char fill_value[FILL_VALUE_SIZE];
    uint32_t tail_len;                       // bytes of a partial RAW sector in scratch
    uint64_t next_sector;                    // where the next output goes
    uint32_t first, last;                    // the partition, last sector inclusive
    bool super_read_back;                    // the SUPER hold has been taken
    unsigned char super_hold[SUPER_HOLD_SIZE];
    bool block0_held;                        // a RAW chunk put block 0 into the hold
    unsigned char block0_hold[SPARSE_BLOCK_SIZE];
    bool unsynced;                           // cached writes wait for qf_emmc_sync
};

static struct ext4_writer g_ext4;

static uint32_t min_u32(uint64_t a, uint32_t b)
{
    return a < b ? (uint32_t)a : b;
}

static void consume(unsigned char **pos, uint32_t *remaining, uint32_t count)
{
    *pos += count;
    *remaining -= count;
}

// The scratch buffer is an anonymous mapping: only the pages the pattern and the
// partial sector touch are ever committed.
static unsigned char *ext4_scratch_alloc(void)
{
    void *p = mmap(NULL, SCRATCH_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : (unsigned char *)p;
}

// Waits until the device holds every write since the last sync; 0, or -1 when one
// of them failed (the eMMC's message names the cause).
static int ext4_sync(void)
{
    if (!g_ext4.unsynced)
        return 0;
    g_ext4.unsynced = false;
    return qf_emmc_sync();
}

static void ext4_release(void)
{
    ext4_sync();
    if (g_ext4.scratch != NULL)
        munmap(g_ext4.scratch, SCRATCH_SIZE);
    g_ext4.scratch = NULL;
    g_ext4.started = false;
}

static int ext4_invalid(void)
{
    qf_log(QF_LOG_CE, "%s: Invalid Chunk!\n", WRITE_FN);
    ext4_release();
    return -1;
}

// The end of a piece: its writes count only once the device holds them.
static int ext4_sync_piece(void)
{
    return ext4_sync() == 0 ? 0 : ext4_invalid();
}

// Writes bytes (whole sectors) at `sector`, which must lie inside the partition.
static int ext4_write_at(uint64_t sector, const unsigned char *buf, uint32_t bytes)
{
    uint64_t end = sector + bytes / SECTOR_SIZE;
    if (sector < g_ext4.first || end > (uint64_t)g_ext4.last + 1) {
        qf_log(QF_LOG_CE, "%s: Write of %u bytes at sector %llu leaves the partition (%u-%u)\n",
               WRITE_FN, bytes, (unsigned long long)sector, g_ext4.first, g_ext4.last);
        return -1;
    }
    g_ext4.unsynced = true;
    if (qf_emmc_write_cached(buf, (uint32_t)sector, bytes) != bytes) {
        qf_log(QF_LOG_CE, "%s: Write of %u bytes at sector %llu Failed\n", WRITE_FN, bytes,
               (unsigned long long)sector);
        return -1;
    }
    return 0;
}

static int ext4_write_next(const unsigned char *buf, uint32_t bytes)
{
    if (ext4_write_at(g_ext4.next_sector, buf, bytes) != 0)
        return -1;
    g_ext4.next_sector += bytes / SECTOR_SIZE;
    return 0;
}

// RAW bytes bound for the partition's first block go to the block-0 hold instead; the
// device gets zeros there, with the marker at byte 1024 of the block.
static void ext4_hold_block0(unsigned char *buf, uint32_t bytes)
{
    uint64_t k = g_ext4.next_sector - g_ext4.first;
    if (k >= SECTORS_PER_BLOCK)
        return;
    uint32_t off = (uint32_t)k * SECTOR_SIZE;
    uint32_t count = min_u32(SPARSE_BLOCK_SIZE - off, bytes);
    memcpy(g_ext4.block0_hold + off, buf, count);
    memset(buf, 0, count);
    for (uint32_t i = off; i < off + count; i++) {
        if (i >= BLOCK0_MARKER_OFFSET && i < BLOCK0_MARKER_OFFSET + BLOCK0_MARKER_SIZE)
            buf[i - off] = block0_marker[i - BLOCK0_MARKER_OFFSET];
    }
    g_ext4.block0_held = true;
}

// Writes whole sectors of RAW data at the next sector, 30 MiB at a time at most.
static int ext4_emit_raw(unsigned char *buf, uint32_t bytes)
{
    ext4_hold_block0(buf, bytes);
    while (bytes > 0) {
        uint32_t size = min_u32(bytes, RAW_WRITE_MAX);
        if (ext4_write_next(buf, size) != 0)
            return -1;
        buf += size;
        bytes -= size;
    }
    return 0;
}

static enum chunk_step raw_data(unsigned char **pos, uint32_t *remaining)
{
    unsigned char *tail = g_ext4.scratch + TAIL_OFFSET;
    if (g_ext4.tail_len > 0) {
        uint32_t take = min_u32(*remaining, SECTOR_SIZE - g_ext4.tail_len);
        memcpy(tail + g_ext4.tail_len, *pos, take);
        consume(pos, remaining, take);
        g_ext4.tail_len += take;
        if (g_ext4.tail_len < SECTOR_SIZE)
            return STEP_MORE;
        g_ext4.tail_len = 0;
        if (ext4_emit_raw(tail, SECTOR_SIZE) != 0)
            return STEP_FAIL;
        g_ext4.chunk_done += SECTOR_SIZE;
    }
    uint32_t take = min_u32(g_ext4.chunk_bytes - g_ext4.chunk_done, *remaining);
    uint32_t whole = take - take % SECTOR_SIZE;
    uint32_t part = take - whole;
    if (whole > 0 && ext4_emit_raw(*pos, whole) != 0)
        return STEP_FAIL;
    g_ext4.chunk_done += whole;
    memcpy(tail, *pos + whole, part);
    g_ext4.tail_len = part;
    consume(pos, remaining, take);
    return g_ext4.chunk_done == g_ext4.chunk_bytes ? STEP_DONE : STEP_MORE;
}

static enum chunk_step fill_data(unsigned char **pos, uint32_t *remaining)
{
    uint32_t have = (uint32_t)g_ext4.chunk_done;
    uint32_t take = min_u32(*remaining, FILL_VALUE_SIZE - have);
    memcpy(g_ext4.fill_value + have, *pos, take);
    consume(pos, remaining, take);
    g_ext4.chunk_done += take;
    if (g_ext4.chunk_done < FILL_VALUE_SIZE)
        return STEP_MORE;

    uint32_t pattern = g_ext4.chunk_bytes > FILL_PATTERN_MAX ? FILL_PATTERN_MAX : SPARSE_BLOCK_SIZE;
    for (uint32_t i = 0; i < pattern; i += FILL_VALUE_SIZE)
        memcpy(g_ext4.scratch + i, g_ext4.fill_value, FILL_VALUE_SIZE);
    uint64_t left = g_ext4.chunk_bytes;
    while (left > 0) {
        uint32_t size = left > FILL_PATTERN_MAX ? FILL_PATTERN_MAX : SPARSE_BLOCK_SIZE;
        if (ext4_write_next(g_ext4.scratch, size) != 0)
            return STEP_FAIL;
        left -= size;
    }
    return STEP_DONE;
}

static const struct chunk_kind chunk_kinds[] = {
    { CHUNK_TYPE_RAW, true, 0, raw_data },
    { CHUNK_TYPE_FILL, false, FILL_VALUE_SIZE, fill_data },
    { CHUNK_TYPE_DONT_CARE, false, 0, NULL },
};

static const struct chunk_kind *chunk_kind_of(uint16_t type)
{
    for (size_t i = 0; i < sizeof(chunk_kinds) / sizeof(chunk_kinds[0]); i++) {
        if (chunk_kinds[i].type == type)
            return &chunk_kinds[i];
    }
    return NULL;
}

// Collects the chunk header; once it is whole, checks it against the file header and
// the partition and sets the chunk up (a DONT_CARE chunk is finished there and then).
static enum chunk_step take_chunk_header(unsigned char **pos, uint32_t *remaining)
{
    uint32_t take = min_u32(*remaining, SPARSE_CHUNK_HDR_SIZE - g_ext4.chunk_hdr_len);
    memcpy(g_ext4.chunk_hdr + g_ext4.chunk_hdr_len, *pos, take);
    consume(pos, remaining, take);
    g_ext4.chunk_hdr_len += take;
    if (g_ext4.chunk_hdr_len < SPARSE_CHUNK_HDR_SIZE)
        return STEP_MORE;
    g_ext4.chunk_hdr_len = 0;

    uint16_t type = qf_util_get_le16(g_ext4.chunk_hdr);
    uint32_t blocks = qf_util_get_le32(g_ext4.chunk_hdr + 4);
    uint32_t total_size = qf_util_get_le32(g_ext4.chunk_hdr + 8);
    const struct chunk_kind *kind = chunk_kind_of(type);
    uint64_t bytes = (uint64_t)blocks * SPARSE_BLOCK_SIZE;
    uint64_t sectors = bytes / SECTOR_SIZE;
    bool bad = kind == NULL ||
               total_size != SPARSE_CHUNK_HDR_SIZE + (kind->data_is_blocks ? bytes : kind->data_size) ||
               g_ext4.chunks_seen >= g_ext4.total_chunks ||
               g_ext4.next_sector + sectors > (uint64_t)g_ext4.last + 1;
    if (bad) {
        qf_log(QF_LOG_CE, "%s: chunk %u: type 0x%04x, %u blocks, total size %u at sector %llu\n",
               WRITE_FN, g_ext4.chunks_seen, type, blocks, total_size,
               (unsigned long long)g_ext4.next_sector);
        return STEP_FAIL;
    }
    g_ext4.chunks_seen++;
    if (kind->data == NULL) {
        g_ext4.next_sector += sectors;
        return STEP_DONE;
    }
    g_ext4.kind = kind;
    g_ext4.chunk_bytes = bytes;
    g_ext4.chunk_done = 0;
    g_ext4.chunk_pending = true;
    return STEP_DONE;
}

static enum chunk_step chunk_step(unsigned char **pos, uint32_t *remaining)
{
    if (!g_ext4.chunk_pending) {
        enum chunk_step rc = take_chunk_header(pos, remaining);
        if (rc != STEP_DONE || !g_ext4.chunk_pending)
            return rc;
    }
    enum chunk_step rc = g_ext4.kind->data(pos, remaining);
    if (rc == STEP_DONE) {
        g_ext4.chunk_pending = false;
        g_ext4.chunk_done = 0;
        g_ext4.kind = NULL;
    }
    return rc;
}

// SUPER: once the output has passed the first 12 KiB, take them back into the hold and
// blank them on the device until the image is complete.
static int super_read_back(void)
{
    if (g_ext4.super_read_back || g_ext4.next_sector - g_ext4.first < SUPER_HOLD_SECTORS)
        return 0;
    if (qf_emmc_read(g_ext4.super_hold, g_ext4.first, SUPER_HOLD_SIZE) != SUPER_HOLD_SIZE) {
        qf_log(QF_LOG_CE, "%s: Read of %u bytes at sector %u Failed\n", WRITE_FN, SUPER_HOLD_SIZE,
               g_ext4.first);
        return -1;
    }
    memset(g_ext4.scratch, 0, SUPER_HOLD_SIZE);
    if (ext4_write_at(g_ext4.first, g_ext4.scratch, SUPER_HOLD_SIZE) != 0)
        return -1;
    g_ext4.super_read_back = true;
    return 0;
}

// After the last piece: the image must be complete; then the held blocks go back.
static int finish_image(bool super)
{
    if (g_ext4.chunk_pending || g_ext4.chunk_hdr_len > 0 ||
        g_ext4.chunks_seen != g_ext4.total_chunks) {
        qf_log(QF_LOG_CE, "%s: image ends after %u of %u chunks%s\n", WRITE_FN,
               g_ext4.chunks_seen, g_ext4.total_chunks,
               g_ext4.chunk_pending || g_ext4.chunk_hdr_len > 0 ? ", inside a chunk" : "");
        return ext4_invalid();
    }
    if (super && g_ext4.super_read_back) {
        if (ext4_write_at(g_ext4.first, g_ext4.super_hold, SUPER_HOLD_SIZE) != 0) {
            ext4_release();
            return -1;
        }
        g_ext4.super_read_back = false;
    }
    if (g_ext4.block0_held &&
        ext4_write_at(g_ext4.first, g_ext4.block0_hold, SPARSE_BLOCK_SIZE) != 0) {
        ext4_release();
        return -1;
    }
    if (ext4_sync_piece() != 0)
        return -1;
    ext4_release();
    return 0;
}

int check_ext4_compressed_image(const unsigned char *data, uint32_t length, uint32_t sectors)
{
    // Every image starts from a clean state, whatever the last one left behind.
    ext4_release();
    memset(&g_ext4, 0, sizeof(g_ext4));

    if (data == NULL || length < SPARSE_FILE_HDR_SIZE) {
        qf_log(QF_LOG_CE, "%s: Invalid Header! length %u\n", CHECK_FN, length);
        return 1;
    }
    memcpy(g_ext4.header, data, SPARSE_FILE_HDR_SIZE);
    uint32_t magic = qf_util_get_le32(g_ext4.header);
    uint16_t major = qf_util_get_le16(g_ext4.header + 4);
    uint16_t file_hdr_sz = qf_util_get_le16(g_ext4.header + 8);
    uint16_t chunk_hdr_sz = qf_util_get_le16(g_ext4.header + 10);
    uint32_t block_size = qf_util_get_le32(g_ext4.header + 12);
    uint32_t total_blocks = qf_util_get_le32(g_ext4.header + 16);
    if (magic != SPARSE_MAGIC) {
        qf_log(QF_LOG_CE, "%s: Invalid Magic Code! 0x%8x\n", CHECK_FN, magic);
        return 1;
    }
    if (major != SPARSE_MAJOR_VERSION) {
        qf_log(QF_LOG_CE, "%s: Invalid Version Info! 0x%2x\n", CHECK_FN, major);
        return 1;
    }
    // The writer and the signature's position assume the standard header sizes.
    if (file_hdr_sz != SPARSE_FILE_HDR_SIZE || chunk_hdr_sz != SPARSE_CHUNK_HDR_SIZE) {
        qf_log(QF_LOG_CE, "%s: Invalid Header Size! 0x%x 0x%x\n", CHECK_FN, file_hdr_sz,
               chunk_hdr_sz);
        return 1;
    }
    if (block_size != SPARSE_BLOCK_SIZE) {
        qf_log(QF_LOG_CE, "%s: Invalid Block Size! 0x%8x\n", CHECK_FN, block_size);
        return 1;
    }
    uint64_t image_sectors = (uint64_t)total_blocks * SECTORS_PER_BLOCK;
    if (sectors < image_sectors) {
        qf_log(QF_LOG_CE, "%s: Total Sectors=0x%8x, Binary Sector=0x%8llx\n", CHECK_FN, sectors,
               (unsigned long long)image_sectors);
        qf_log(QF_LOG_CI, "%s: Invalid Volume Size\n", CHECK_FN);
        return 1;
    }
    g_ext4.total_chunks = qf_util_get_le32(g_ext4.header + 20);
    g_ext4.scratch = ext4_scratch_alloc();
    if (g_ext4.scratch == NULL) {
        qf_log(QF_LOG_CE, "%s: EXT4 Buffer malloc Failed\n", CHECK_FN);
        return 1;
    }
    return 0;
}

int write_ext4_compressed_image(const char *name, unsigned char *data, uint32_t length,
                                uint32_t first, uint32_t last, int last_piece)
{
    if (g_ext4.scratch == NULL) {
        qf_log(QF_LOG_CE, "%s: There is no EXT4 Buffer\n", WRITE_FN);
        return -1;
    }
    if (data == NULL && length > 0)
        return ext4_invalid();
    unsigned char *pos = data;
    uint32_t remaining = length;
    if (!g_ext4.started) {
        if (length < SPARSE_FILE_HDR_SIZE || first > last)
            return ext4_invalid();
        g_ext4.started = true;
        g_ext4.first = first;
        g_ext4.last = last;
        g_ext4.next_sector = first;
        consume(&pos, &remaining, SPARSE_FILE_HDR_SIZE);
    } else if (first != g_ext4.first || last != g_ext4.last) {
        return ext4_invalid();
    }

    bool super = name != NULL && strcmp(name, SUPER_NAME) == 0;
    bool ends_on_chunk = false;
    while (remaining > 0) {
        bool at_chunk_boundary = !g_ext4.chunk_pending && g_ext4.chunk_hdr_len == 0;
        if (super && at_chunk_boundary && super_read_back() != 0) {
            ext4_release();
            return -1;
        }
        enum chunk_step rc = chunk_step(&pos, &remaining);
        if (rc == STEP_FAIL)
            return ext4_invalid();
        ends_on_chunk = rc == STEP_DONE && remaining == 0 && !g_ext4.chunk_pending;
    }
    int rc = last_piece ? finish_image(super) : ext4_sync_piece();
    if (rc == 0 && ends_on_chunk)
        qf_log(QF_LOG_CI, "EXT4 Binary Write Success\n");
    return rc;
}
