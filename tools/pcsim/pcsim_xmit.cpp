// Steps of the file transfer: the sizes of a session (100/2, 100/5) and images sent
// part by part (102/0 or 102/5, then per part 102/2, the packets with their acks and
// 102/3), with progress lines. Compressed parts are cut into 1 MiB chunks, each an LZ4
// block behind its 4-byte header (or stored, header bit 31 set, when LZ4 gains nothing).
#include "pcsim.h"

#include <lz4.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PCSIM_CHUNK (1u << 20)

// The packet size this session negotiated (100/5).
static uint32_t g_packet_size;

struct image_file {
    unsigned char *data;
    size_t size;
};

static int load(const char *path, struct image_file *img)
{
    img->data = NULL;
    img->size = 0;
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return pcsim_fail("cannot open %s", path);
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    img->data = (unsigned char *)malloc(n > 0 ? (size_t)n : 1);
    if (n < 0 || img->data == NULL || fread(img->data, 1, (size_t)n, f) != (size_t)n) {
        fclose(f);
        free(img->data);
        return pcsim_fail("cannot read %s", path);
    }
    fclose(f);
    img->size = (size_t)n;
    return 0;
}

static int parse_args(int argc, char **argv, int first, long long *out, int count, const char *usage)
{
    if (argc < first + count)
        return pcsim_fail("%s", usage);
    for (int i = 0; i < count; i++)
        if (pcsim_parse_int(argv[first + i], &out[i]) != 0)
            return pcsim_fail("%s: \"%s\" is not a number", usage, argv[first + i]);
    return 0;
}

// packet SIZE: 100/5.
static int verb_packet(struct pcsim *sim, int argc, char **argv, const char *)
{
    long long v;
    if (argc != 2 || parse_args(argc, argv, 1, &v, 1, "packet SIZE") != 0)
        return -1;
    int32_t data[1] = {(int32_t)v};
    if (pcsim_send_cmd(sim, 100, 5, data, 1) != 0 || pcsim_expect_ack(sim, 1, 100, 1, 0) != 0)
        return -1;
    g_packet_size = (uint32_t)v;
    return 0;
}
PCSIM_VERB(packet, "packet SIZE             negotiate the packet size (100/5)", verb_packet);

// total BYTES: 100/2 with the session's total, low and high words.
static int verb_total(struct pcsim *sim, int argc, char **argv, const char *)
{
    long long v;
    if (argc != 2 || parse_args(argc, argv, 1, &v, 1, "total BYTES") != 0)
        return -1;
    int32_t data[2] = {(int32_t)(uint32_t)v, (int32_t)(uint32_t)((unsigned long long)v >> 32)};
    if (pcsim_send_cmd(sim, 100, 2, data, 2) != 0)
        return -1;
    return pcsim_expect_ack(sim, 1, 100, 1, 0);
}
PCSIM_VERB(total, "total BYTES             announce the session's total size (100/2)", verb_total);

// Cuts part[size] into the compressed wire form: per MiB a 4-byte header and a block.
// Returns the wire size in *out (malloc'ed), or -1.
static long lz4_part(const unsigned char *part, size_t size, unsigned char **out)
{
    size_t chunks = (size + PCSIM_CHUNK - 1) / PCSIM_CHUNK;
    size_t cap = chunks * (4 + (size_t)LZ4_compressBound(PCSIM_CHUNK));
    unsigned char *wire = (unsigned char *)malloc(cap ? cap : 1);
    if (wire == NULL)
        return -1;
    size_t at = 0;
    for (size_t off = 0; off < size; off += PCSIM_CHUNK) {
        int n = (int)(size - off < PCSIM_CHUNK ? size - off : PCSIM_CHUNK);
        int c = LZ4_compress_default((const char *)part + off, (char *)wire + at + 4, n,
                                     LZ4_compressBound(n));
        if (c <= 0 || c >= n) {
            memcpy(wire + at + 4, part + off, (size_t)n);
            pcsim_put_le32(wire + at, (int32_t)(0x80000000u | (uint32_t)n));
            at += 4 + (size_t)n;
        } else {
            pcsim_put_le32(wire + at, c);
            at += 4 + (size_t)c;
        }
    }
    *out = wire;
    return (long)at;
}

// The data command of one part: 102/2, the go-ahead, then whole packets (the last one
// padded), each acknowledged with its index. With a label, each packet's bytes count
// towards *done of total on the progress lines.
static int send_data(struct pcsim *sim, const unsigned char *data, size_t size, const char *label,
                     uint64_t *done, uint64_t total)
{
    if (g_packet_size == 0)
        return pcsim_fail("no packet size negotiated (packet SIZE)");
    pcsim_bench_data_begins();
    int32_t words[1] = {(int32_t)size};
    if (pcsim_send_cmd(sim, 102, 2, words, 1) != 0 || pcsim_expect_ack(sim, 1, 102, 1, 0) != 0)
        return -1;
    size_t packets = size == 0 ? 1 : (size + g_packet_size - 1) / g_packet_size;
    unsigned char *packet = (unsigned char *)calloc(1, g_packet_size);
    if (packet == NULL)
        return pcsim_fail("out of memory");
    int ret = 0;
    for (size_t i = 0; i < packets && ret == 0; i++) {
        size_t at = i * g_packet_size;
        size_t n = at >= size ? 0 : (size - at < g_packet_size ? size - at : g_packet_size);
        memset(packet, 0, g_packet_size);
        memcpy(packet, data + at, n);
        ret = pcsim_send_all(sim, packet, g_packet_size);
        if (ret == 0)
            ret = pcsim_expect_ack(sim, 1, 0, 1, (int32_t)i);
        if (ret == 0 && label != NULL) {
            *done += n;
            pcsim_progress(label, *done, total);
        }
    }
    free(packet);
    return ret;
}

// Sends one part: its data (compressed when asked) and its end record (binary type 0).
// The end command's answer is left to the caller.
static int send_part(struct pcsim *sim, const struct image_file *img, size_t off, size_t len,
                     int32_t id, int last, int lz4, const char *label, uint64_t *done)
{
    int ret;
    if (lz4) {
        unsigned char *wire = NULL;
        long n = lz4_part(img->data + off, len, &wire);
        if (n < 0)
            return pcsim_fail("compression failed");
        pcsim_say("-> part %zu+%zu of %s compressed to %ld bytes", off, len, label, n);
        ret = send_data(sim, wire, (size_t)n, NULL, NULL, 0);
        free(wire);
        *done += len;
        if (ret == 0)
            pcsim_progress(label, *done, img->size);
    } else {
        ret = send_data(sim, img->data + off, len, label, done, img->size);
    }
    if (ret != 0)
        return -1;
    int32_t end[6] = {0, (int32_t)len, 0, 0, id, last};
    return pcsim_send_cmd(sim, 102, 3, end, 6);
}

// After a refused image: either an end command was answered {-1, v < 0} then {-1, -1},
// or every part was taken and 103/0 answers {103, -1} then {-1, -1}. The main loop's
// {-1, 0} is left to the script.
int pcsim_refused_at_end(struct pcsim *sim)
{
    if (pcsim_send_cmd(sim, 103, 0, NULL, 0) != 0 || pcsim_expect_ack(sim, 1, 103, 1, -1) != 0)
        return -1;
    return pcsim_expect_ack(sim, 1, -1, 1, -1);
}

int pcsim_end_answer(struct pcsim *sim, int may_fail)
{
    unsigned char ack[PCSIM_ACK_SIZE];
    if (pcsim_recv_exact(sim, ack, sizeof(ack)) != (long)sizeof(ack))
        return pcsim_fail("ack: connection ended");
    int32_t first = pcsim_get_le32(ack), value = pcsim_get_le32(ack + 4);
    pcsim_say("<- ack {%d, %d}", first, value);
    if (first == 102 && value == 0)
        return 0;
    if (may_fail && first == -1 && value < 0)
        return pcsim_expect_ack(sim, 1, -1, 1, -1) == 0 ? 1 : -1;
    return pcsim_fail("ack {%d, %d} is not the expected {102, 0}", first, value);
}

// flash FILE ID PART [lz4] [fails]: the whole image in parts of PART bytes; every
// answer must be the success answer, or with `fails` the image must be refused, at a
// later end command or at 103/0 (pcsim_refused_at_end).
static int verb_flash(struct pcsim *sim, int argc, char **argv, const char *)
{
    long long v[2];
    const char *usage = "flash FILE ID PART [lz4] [fails]";
    if (argc < 4 || argc > 6 || parse_args(argc, argv, 2, v, 2, usage) != 0 || v[1] <= 0)
        return pcsim_fail("%s", usage);
    int lz4 = argc > 4 && strcmp(argv[4], "lz4") == 0;
    int may_fail = strcmp(argv[argc - 1], "fails") == 0;
    if (argc != 4 + lz4 + may_fail)
        return pcsim_fail("%s", usage);
    struct image_file img;
    if (load(argv[1], &img) != 0)
        return -1;
    pcsim_say("-> flash %s (%zu bytes) to partition %lld in parts of %lld", argv[1], img.size, v[0],
              v[1]);
    int ret = 0, refused = 0;
    if (pcsim_send_cmd(sim, 102, lz4 ? 5 : 0, NULL, 0) != 0 || pcsim_expect_ack(sim, 1, 102, 1, 0) != 0)
        ret = -1;
    uint64_t done = 0;
    for (size_t off = 0; ret == 0 && !refused && (off < img.size || off == 0); off += (size_t)v[1]) {
        size_t len = img.size - off < (size_t)v[1] ? img.size - off : (size_t)v[1];
        int last = off + len >= img.size;
        ret = send_part(sim, &img, off, len, (int32_t)v[0], last, lz4, argv[1], &done);
        if (ret == 0) {
            int r = pcsim_end_answer(sim, may_fail);
            ret = r < 0 ? -1 : 0;
            refused = r == 1;
        }
        if (last)
            break;
    }
    if (ret == 0 && may_fail && !refused)
        ret = pcsim_refused_at_end(sim);
    free(img.data);
    return ret;
}
PCSIM_VERB(flash, "flash FILE ID PART [lz4] [fails] send an image in parts (102/0 or 102/5, 102/2, 102/3)",
           verb_flash);

// part FILE OFFSET LENGTH ID LAST: 102/0, then one part of FILE; the answer to its end
// command is for the next steps to check (ack ...).
static int verb_part(struct pcsim *sim, int argc, char **argv, const char *)
{
    long long v[4];
    const char *usage = "part FILE OFFSET LENGTH ID LAST";
    if (argc != 6 || parse_args(argc, argv, 2, v, 4, usage) != 0)
        return -1;
    struct image_file img;
    if (load(argv[1], &img) != 0)
        return -1;
    int ret = -1;
    if (v[0] < 0 || v[1] < 0 || (size_t)(v[0] + v[1]) > img.size)
        pcsim_fail("part: %lld+%lld is outside %s", v[0], v[1], argv[1]);
    else if (pcsim_send_cmd(sim, 102, 0, NULL, 0) == 0 && pcsim_expect_ack(sim, 1, 102, 1, 0) == 0) {
        uint64_t done = 0;
        ret = send_part(sim, &img, (size_t)v[0], (size_t)v[1], (int32_t)v[2], (int)v[3], 0, argv[1],
                        &done);
    }
    free(img.data);
    return ret;
}
PCSIM_VERB(part, "part FILE OFF LEN ID LAST  send one part, leave its answer unread", verb_part);

int pcsim_load_file(const char *path, unsigned char **data, size_t *size)
{
    struct image_file img;
    if (load(path, &img) != 0)
        return -1;
    *data = img.data;
    *size = img.size;
    return 0;
}

int pcsim_send_data(struct pcsim *sim, const unsigned char *data, size_t size)
{
    return send_data(sim, data, size, NULL, NULL, 0);
}
