// Steps of the partition table and the device-information block: the PIT read back in
// 500-byte chunks (101/1, 101/2, 101/3), a new PIT sent (101/0, 101/2, 101/3) and the
// 500-byte block (105/0, 105/1, 105/2).
#include "pcsim.h"

#include <stdio.h>
#include <string.h>

#define PCSIM_PIT_SIZE 8192
#define PCSIM_PIT_CHUNK 500
#define PCSIM_DEVINFO_SIZE 500

static int save(const char *path, const unsigned char *data, size_t len)
{
    FILE *f = fopen(path, "wb");
    if (f == NULL)
        return pcsim_fail("cannot create %s", path);
    size_t n = fwrite(data, 1, len, f);
    if (fclose(f) != 0 || n != len)
        return pcsim_fail("cannot write %s", path);
    return 0;
}

// pit-read FILE: the whole table, chunk by chunk, into FILE.
static int verb_pit_read(struct pcsim *sim, int argc, char **argv, const char *)
{
    if (argc != 2)
        return pcsim_fail("pit-read FILE");
    if (pcsim_send_cmd(sim, 101, 1, NULL, 0) != 0 || pcsim_expect_ack(sim, 1, 101, 1, PCSIM_PIT_SIZE) != 0)
        return -1;
    static unsigned char pit[PCSIM_PIT_SIZE];
    for (int32_t index = 0; index * PCSIM_PIT_CHUNK < PCSIM_PIT_SIZE; index++) {
        int32_t data[1] = {index};
        size_t at = (size_t)index * PCSIM_PIT_CHUNK;
        size_t len = PCSIM_PIT_SIZE - at < PCSIM_PIT_CHUNK ? PCSIM_PIT_SIZE - at : PCSIM_PIT_CHUNK;
        if (pcsim_send_cmd(sim, 101, 2, data, 1) != 0)
            return -1;
        if (pcsim_recv_exact(sim, pit + at, len) != (long)len)
            return pcsim_fail("PIT chunk %d: short", index);
        pcsim_progress("pit-read", at + len, PCSIM_PIT_SIZE);
    }
    if (pcsim_send_cmd(sim, 101, 3, NULL, 0) != 0 || pcsim_expect_ack(sim, 1, 101, 1, 0) != 0)
        return -1;
    return save(argv[1], pit, sizeof(pit));
}
PCSIM_VERB_NAMED(pit_read, "pit-read", "pit-read FILE           read the PIT (101/1, 101/2 x 17, 101/3) into FILE",
                 verb_pit_read);

// pit-write FILE ok|refused: sends FILE as the new table; the device accepts or refuses it.
static int verb_pit_write(struct pcsim *sim, int argc, char **argv, const char *)
{
    if (argc != 3 || (strcmp(argv[2], "ok") != 0 && strcmp(argv[2], "refused") != 0))
        return pcsim_fail("pit-write FILE ok|refused");
    static unsigned char pit[PCSIM_PIT_SIZE];
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL)
        return pcsim_fail("cannot open %s", argv[1]);
    size_t len = fread(pit, 1, sizeof(pit), f);
    fclose(f);
    int32_t size[1] = {(int32_t)len};
    if (pcsim_send_cmd(sim, 101, 0, NULL, 0) != 0 || pcsim_expect_ack(sim, 1, 101, 1, 0) != 0 ||
        pcsim_send_cmd(sim, 101, 2, size, 1) != 0 || pcsim_expect_ack(sim, 1, 101, 1, 0) != 0)
        return -1;
    pcsim_say("-> PIT of %zu bytes", len);
    if (pcsim_send_all(sim, pit, len) != 0 || pcsim_expect_ack(sim, 1, 101, 1, 0) != 0)
        return -1;
    if (pcsim_send_cmd(sim, 101, 3, NULL, 0) != 0)
        return -1;
    if (strcmp(argv[2], "ok") == 0)
        return pcsim_expect_ack(sim, 1, 101, 1, 0);
    return pcsim_expect_ack(sim, 1, -1, 1, 0);
}
PCSIM_VERB_NAMED(pit_write, "pit-write", "pit-write FILE ok|refused  send FILE as the new PIT (101/0, 101/2, 101/3)",
                 verb_pit_write);

// devinfo FILE: builds, reads and releases the 500-byte block.
static int verb_devinfo(struct pcsim *sim, int argc, char **argv, const char *)
{
    if (argc != 2)
        return pcsim_fail("devinfo FILE");
    unsigned char block[PCSIM_DEVINFO_SIZE];
    int32_t zero[1] = {0};
    if (pcsim_send_cmd(sim, 105, 0, NULL, 0) != 0 || pcsim_expect_ack(sim, 1, 105, 1, PCSIM_DEVINFO_SIZE) != 0 ||
        pcsim_send_cmd(sim, 105, 1, zero, 1) != 0)
        return -1;
    if (pcsim_recv_exact(sim, block, sizeof(block)) != (long)sizeof(block))
        return pcsim_fail("device-information block: short");
    pcsim_say("<- device-information block of %d bytes", PCSIM_DEVINFO_SIZE);
    if (pcsim_send_cmd(sim, 105, 2, NULL, 0) != 0 || pcsim_expect_ack(sim, 1, 105, 1, 0) != 0)
        return -1;
    return save(argv[1], block, sizeof(block));
}
PCSIM_VERB(devinfo, "devinfo FILE            read the device-information block (105/0, 105/1, 105/2)", verb_devinfo);
