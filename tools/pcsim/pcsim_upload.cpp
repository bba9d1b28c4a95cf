// Steps of the upload (dump) session: length-prefixed command frames, the probe
// information, and every region's frames checked against the emulated watch's files.
//
// A data frame is a 4-byte little-endian length and that many bytes; the short ack is
// 4 zero bytes without a length word (the service never sends an empty frame, so a
// zero length word is the ack).
#include "pcsim.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define PCSIM_KMU_FRAME_MAX 0x80000
#define PCSIM_KMU_PROBE_SIZE 5136
#define PCSIM_KMU_REGIONS 128
#define PCSIM_KMU_LINE_MAX 512

// Sends one command frame with payload[len].
static int pcsim_kmu_send(struct pcsim *sim, const void *payload, size_t len)
{
    unsigned char word[4];
    pcsim_put_le32(word, (int32_t)len);
    char shown[256];
    pcsim_escape((const unsigned char *)payload, len, shown, sizeof(shown));
    pcsim_say("-> frame \"%s\" (%zu bytes)", shown, len);
    if (pcsim_send_all(sim, word, sizeof(word)) != 0)
        return -1;
    return pcsim_send_all(sim, payload, len);
}

static int pcsim_kmu_send_dxfer(struct pcsim *sim, uint32_t index)
{
    unsigned char cmd[9] = {'D', 'x', 'F', 'e', 'R'};
    pcsim_put_le32(cmd + 5, (int32_t)index);
    return pcsim_kmu_send(sim, cmd, sizeof(cmd));
}

// The next length word: 0..PCSIM_KMU_FRAME_MAX, or -1.
static long pcsim_kmu_recv_length(struct pcsim *sim)
{
    unsigned char word[4];
    if (pcsim_recv_exact(sim, word, sizeof(word)) != (long)sizeof(word))
        return pcsim_fail("no length word (or ack) from the service");
    uint32_t len = (uint32_t)pcsim_get_le32(word);
    if (len > PCSIM_KMU_FRAME_MAX)
        return pcsim_fail("frame of %u bytes is larger than 0x%x", len, PCSIM_KMU_FRAME_MAX);
    return (long)len;
}

static int pcsim_kmu_expect_ack(struct pcsim *sim)
{
    long len = pcsim_kmu_recv_length(sim);
    if (len != 0)
        return len < 0 ? -1 : pcsim_fail("a frame of %ld bytes where the ack was due", len);
    pcsim_say("<- ack");
    return 0;
}

// kmu TEXT: one command frame holding TEXT as it stands; nothing awaited.
static int verb_kmu(struct pcsim *sim, int, char **, const char *rest)
{
    return pcsim_kmu_send(sim, rest, strlen(rest));
}
PCSIM_VERB(kmu, "kmu TEXT                upload: send TEXT as one command frame", verb_kmu);

// kmu-dxfer INDEX: a DxFeR command; nothing awaited (for refused indexes).
static int verb_kmu_dxfer(struct pcsim *sim, int argc, char **argv, const char *)
{
    long long index = 0;
    if (argc != 2 || pcsim_parse_int(argv[1], &index) != 0)
        return pcsim_fail("kmu-dxfer INDEX");
    return pcsim_kmu_send_dxfer(sim, (uint32_t)index);
}
PCSIM_VERB_NAMED(kmu_dxfer, "kmu-dxfer", "kmu-dxfer INDEX         upload: send DxFeR INDEX, await nothing",
                 verb_kmu_dxfer);

static int verb_preamble(struct pcsim *sim, int, char **, const char *)
{
    if (pcsim_kmu_send(sim, "PrEaMbLe", 8) != 0)
        return -1;
    return pcsim_kmu_expect_ack(sim);
}
PCSIM_VERB(preamble, "preamble                upload: PrEaMbLe, expect the short ack", verb_preamble);

// probe: the 5136-byte probe information; prints the model and the named regions.
static int verb_probe(struct pcsim *sim, int, char **, const char *)
{
    if (pcsim_kmu_send(sim, "PrObE", 5) != 0)
        return -1;
    long len = pcsim_kmu_recv_length(sim);
    if (len != PCSIM_KMU_PROBE_SIZE)
        return len < 0 ? -1 : pcsim_fail("probe information of %ld bytes, expected %d", len,
                                         PCSIM_KMU_PROBE_SIZE);
    static unsigned char info[PCSIM_KMU_PROBE_SIZE];
    if (pcsim_recv_exact(sim, info, sizeof(info)) != (long)sizeof(info))
        return pcsim_fail("probe information cut short");
    pcsim_say("<- probe: model \"%.16s\"", (const char *)info);
    for (int i = 0; i < PCSIM_KMU_REGIONS; i++) {
        const unsigned char *rec = info + 16 + 40 * i;
        if (rec[4] == '\0')
            continue;
        uint64_t start, end;
        memcpy(&start, rec + 24, 8);
        memcpy(&end, rec + 32, 8);
        pcsim_say("<- probe: [%d] %.20s 0x%llx--0x%llx", i, (const char *)rec + 4,
                  (unsigned long long)start, (unsigned long long)end);
    }
    return 0;
}
PCSIM_VERB(probe, "probe                   upload: PrObE, expect the probe information", verb_probe);

// Receives one region's frames and the ack, comparing them with length bytes of fd at
// offset; 0 when every byte matched.
static int pcsim_kmu_check_region(struct pcsim *sim, int index, int fd, uint64_t offset,
                                  uint64_t length)
{
    static unsigned char got[PCSIM_KMU_FRAME_MAX];
    static unsigned char want[PCSIM_KMU_FRAME_MAX];
    uint64_t done = 0;
    int frames = 0;
    for (;;) {
        long len = pcsim_kmu_recv_length(sim);
        if (len < 0)
            return -1;
        if (len == 0)
            break;  // the ack
        frames++;
        if (pcsim_recv_exact(sim, got, (size_t)len) != len)
            return pcsim_fail("region %d: frame %d cut short", index, frames);
        if (done + (uint64_t)len > length)
            return pcsim_fail("region %d: more than the %llu bytes expected", index,
                              (unsigned long long)length);
        if (pread(fd, want, (size_t)len, (off_t)(offset + done)) != len ||
            memcmp(got, want, (size_t)len) != 0)
            return pcsim_fail("region %d: frame %d differs from the watch's bytes at 0x%llx",
                              index, frames, (unsigned long long)(offset + done));
        done += (uint64_t)len;
    }
    if (done != length)
        return pcsim_fail("region %d: %llu bytes, expected %llu", index, (unsigned long long)done,
                          (unsigned long long)length);
    pcsim_say("<- region %d: %llu bytes in %d frames, all equal, then the ack", index,
              (unsigned long long)done, frames);
    return 0;
}

static int pcsim_kmu_open_source(const char *root, const char *source)
{
    char path[PCSIM_KMU_LINE_MAX];
    const char *rel = strcmp(source, "qdrvx") == 0   ? "dev/qdrvx"
                      : strcmp(source, "debug") == 0 ? "dev/block/mmcblk0"
                                                     : NULL;
    if (rel == NULL)
        return pcsim_fail("unknown source \"%s\"", source);
    snprintf(path, sizeof(path), "%s/%s", root, rel);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return pcsim_fail("cannot read %s", path);
    return fd;
}

// One line of ROOT/dump-regions: the region's index, name, source file and byte range.
struct pcsim_kmu_region {
    int index;
    char name[64];
    char source[16];
    unsigned long long offset, length;
};

// Opens ROOT/dump-regions; NULL (and the failure said) when it cannot be read.
static FILE *pcsim_kmu_open_list(const char *root)
{
    char path[PCSIM_KMU_LINE_MAX];
    snprintf(path, sizeof(path), "%s/dump-regions", root);
    FILE *list = fopen(path, "r");
    if (list == NULL)
        pcsim_fail("cannot read %s", path);
    return list;
}

// The next region of the list into *r; 0, or -1 at its end.
static int pcsim_kmu_next_region(FILE *list, struct pcsim_kmu_region *r)
{
    char line[PCSIM_KMU_LINE_MAX];
    while (fgets(line, sizeof(line), list) != NULL) {
        if (sscanf(line, "%d %63s %15s %llu %llu", &r->index, r->name, r->source, &r->offset,
                   &r->length) == 5)
            return 0;
    }
    return -1;
}

// DxFeR for region r; after pause_ms of reading nothing (a tool that stopped reading),
// every frame is received and checked. 0 when all matched.
static int pcsim_kmu_fetch(struct pcsim *sim, const char *root, const struct pcsim_kmu_region *r,
                           long long pause_ms)
{
    int fd = pcsim_kmu_open_source(root, r->source);
    if (fd < 0)
        return -1;
    pcsim_say("-- region %d %s: %llu bytes of %s at 0x%llx", r->index, r->name, r->length, r->source,
              r->offset);
    int ret = pcsim_kmu_send_dxfer(sim, (uint32_t)r->index);
    if (ret == 0 && pause_ms > 0) {
        pcsim_say("-- reading nothing for %lld ms", pause_ms);
        struct timespec ts = {(time_t)(pause_ms / 1000), (long)(pause_ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    if (ret == 0)
        ret = pcsim_kmu_check_region(sim, r->index, fd, r->offset, r->length);
    close(fd);
    return ret;
}

// dump ROOT: DxFeR for every region that ROOT/dump-regions lists, each checked.
static int verb_dump(struct pcsim *sim, int argc, char **argv, const char *)
{
    if (argc != 2)
        return pcsim_fail("dump ROOT");
    FILE *list = pcsim_kmu_open_list(argv[1]);
    if (list == NULL)
        return -1;
    struct pcsim_kmu_region r;
    int ret = 0;
    int regions = 0;
    while (ret == 0 && pcsim_kmu_next_region(list, &r) == 0) {
        ret = pcsim_kmu_fetch(sim, argv[1], &r, 0);
        regions++;
    }
    fclose(list);
    if (ret == 0 && regions == 0)
        return pcsim_fail("%s/dump-regions lists no region", argv[1]);
    return ret;
}
PCSIM_VERB(dump, "dump ROOT               upload: fetch and check every region of ROOT/dump-regions",
           verb_dump);

// dump-paused ROOT INDEX MS: DxFeR INDEX, nothing read for MS, then the region checked.
static int verb_dump_paused(struct pcsim *sim, int argc, char **argv, const char *)
{
    long long index = 0, ms = 0;
    if (argc != 4 || pcsim_parse_int(argv[2], &index) != 0 || pcsim_parse_int(argv[3], &ms) != 0 ||
        ms < 0)
        return pcsim_fail("dump-paused ROOT INDEX MS");
    FILE *list = pcsim_kmu_open_list(argv[1]);
    if (list == NULL)
        return -1;
    struct pcsim_kmu_region r;
    int found = 0;
    while (!found && pcsim_kmu_next_region(list, &r) == 0)
        found = r.index == index;
    fclose(list);
    if (!found)
        return pcsim_fail("%s/dump-regions lists no region %lld", argv[1], index);
    return pcsim_kmu_fetch(sim, argv[1], &r, ms);
}
PCSIM_VERB_NAMED(dump_paused, "dump-paused",
                 "dump-paused ROOT INDEX MS  upload: DxFeR INDEX, read nothing for MS, check the region",
                 verb_dump_paused);

static int verb_pwrbt(struct pcsim *sim, int, char **, const char *)
{
    return pcsim_kmu_send(sim, "PwRbT", 5);
}
PCSIM_VERB(pwrbt, "pwrbt                   upload: PwRbT (the service reboots; nothing comes back)",
           verb_pwrbt);
