// Compressed transfers in every form the service must take or refuse: an image sent
// with 102/5 in parts, each part cut into 1 MiB chunks made by the lz4 library
// (LZ4_compress_default) or stored as they are, and two spoilt forms: a block that
// cannot be expanded and a stored chunk that overruns its part.
#include "pcsim.h"

#include <lz4.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PCSIM_LZ4_CHUNK (1u << 20)
#define PCSIM_STORED 0x80000000u

enum zform { ZFORM_LZ4, ZFORM_STORED, ZFORM_MIXED, ZFORM_CORRUPT, ZFORM_OVERRUN };

static const char *const zform_names[] = {"lz4", "stored", "mixed", "corrupt", "overrun"};

struct zwire {
    unsigned char *data;
    size_t size;
    size_t cap;
};

static int zwire_room(struct zwire *w, size_t more)
{
    if (w->size + more <= w->cap)
        return 0;
    size_t cap = (w->size + more) * 2;
    unsigned char *p = (unsigned char *)realloc(w->data, cap);
    if (p == NULL)
        return -1;
    w->data = p;
    w->cap = cap;
    return 0;
}

static int zwire_stored(struct zwire *w, const unsigned char *raw, size_t n, size_t claim)
{
    if (zwire_room(w, 4 + n) != 0)
        return -1;
    pcsim_put_le32(w->data + w->size, (int32_t)(PCSIM_STORED | (uint32_t)claim));
    memcpy(w->data + w->size + 4, raw, n);
    w->size += 4 + n;
    return 0;
}

static int zwire_lz4(struct zwire *w, const unsigned char *raw, size_t n)
{
    int bound = LZ4_compressBound((int)n);
    if (zwire_room(w, 4 + (size_t)bound) != 0)
        return -1;
    int c = LZ4_compress_default((const char *)raw, (char *)w->data + w->size + 4, (int)n, bound);
    if (c <= 0)
        return -1;
    pcsim_put_le32(w->data + w->size, c);
    w->size += 4 + (size_t)c;
    return 0;
}

// The wire form of part[len]; the spoilt forms spoil the first chunk of the part.
static int zwire_part(struct zwire *w, const unsigned char *part, size_t len, enum zform form)
{
    w->size = 0;
    for (size_t off = 0, i = 0; off < len; off += PCSIM_LZ4_CHUNK, i++) {
        size_t n = len - off < PCSIM_LZ4_CHUNK ? len - off : PCSIM_LZ4_CHUNK;
        bool stored = form == ZFORM_STORED || (form == ZFORM_MIXED && i % 2 == 0);
        int r;
        if (form == ZFORM_OVERRUN && i == 0)  // claims and carries one byte more than the part
            r = zwire_room(w, len + 1) == 0 ? zwire_stored(w, part, len, len + 1) : -1;
        else
            r = stored ? zwire_stored(w, part + off, n, n) : zwire_lz4(w, part + off, n);
        if (r != 0)
            return pcsim_fail("compression failed");
        if (form == ZFORM_OVERRUN && i == 0) {
            w->data[w->size++] = 0x5a;
            break;
        }
        if (form == ZFORM_CORRUPT && i == 0 && w->size >= 7) {
            // First sequence: no literals, then a match that reaches before the output.
            w->data[4] = 0x0F;
            w->data[5] = 0xFF;
            w->data[6] = 0xFF;
        }
    }
    return 0;
}

// zflash FILE ID PART FORM [fails]
static int verb_zflash(struct pcsim *sim, int argc, char **argv, const char *)
{
    const char *usage = "zflash FILE ID PART lz4|stored|mixed|corrupt|overrun [fails]";
    long long id, part;
    if (argc < 5 || argc > 6 || pcsim_parse_int(argv[2], &id) != 0 ||
        pcsim_parse_int(argv[3], &part) != 0 || part <= 0)
        return pcsim_fail("%s", usage);
    int form = -1;
    for (int i = 0; i < (int)(sizeof(zform_names) / sizeof(zform_names[0])); i++)
        if (strcmp(argv[4], zform_names[i]) == 0)
            form = i;
    if (form < 0 || (argc == 6 && strcmp(argv[5], "fails") != 0))
        return pcsim_fail("%s", usage);
    int may_fail = argc == 6 || form == ZFORM_CORRUPT || form == ZFORM_OVERRUN;

    unsigned char *data = NULL;
    size_t size = 0;
    if (pcsim_load_file(argv[1], &data, &size) != 0)
        return -1;
    pcsim_say("-> zflash %s (%zu bytes, %s) to partition %lld in parts of %lld", argv[1], size,
              argv[4], id, part);
    // Every part is made before the first is sent, so that the link carries them
    // as fast as a tool with the image at hand would.
    size_t nparts = size == 0 ? 0 : (size + (size_t)part - 1) / (size_t)part;
    struct zwire *wires = (struct zwire *)calloc(nparts ? nparts : 1, sizeof(struct zwire));
    int ret = wires == NULL ? pcsim_fail("out of memory") : 0, refused = 0;
    for (size_t k = 0; ret == 0 && k < nparts; k++) {
        size_t off = k * (size_t)part;
        size_t len = size - off < (size_t)part ? size - off : (size_t)part;
        ret = zwire_part(&wires[k], data + off, len, (enum zform)form);
    }
    if (ret == 0 && (pcsim_send_cmd(sim, 102, 5, NULL, 0) != 0 ||
                     pcsim_expect_ack(sim, 1, 102, 1, 0) != 0))
        ret = -1;
    for (size_t k = 0; ret == 0 && !refused && k < nparts; k++) {
        size_t off = k * (size_t)part;
        size_t len = size - off < (size_t)part ? size - off : (size_t)part;
        int last = k + 1 == nparts;
        pcsim_say("-> part %zu+%zu compressed to %zu bytes", off, len, wires[k].size);
        ret = pcsim_send_data(sim, wires[k].data, wires[k].size);
        int32_t end[6] = {0, (int32_t)len, 0, 0, (int32_t)id, last};
        if (ret == 0)
            ret = pcsim_send_cmd(sim, 102, 3, end, 6);
        if (ret == 0) {
            int r = pcsim_end_answer(sim, may_fail);
            ret = r < 0 ? -1 : 0;
            refused = r == 1;
        }
        if (ret == 0 && !refused)
            pcsim_progress(argv[1], off + len, size);
    }
    if (ret == 0 && may_fail && !refused)
        ret = pcsim_refused_at_end(sim);
    for (size_t k = 0; wires != NULL && k < nparts; k++)
        free(wires[k].data);
    free(wires);
    free(data);
    return ret;
}
PCSIM_VERB(zflash, "zflash FILE ID PART FORM [fails]  compressed image (102/5) in a given form",
           verb_zflash);
