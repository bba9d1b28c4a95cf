// Image writer.
//
// flash_binary takes the pieces of one partition image in order, applies the
// partition's rules (rollback counts, engineering-mode allowance, signatures, device
// lock), checks that the image fits its partition and sends each piece down one of
// four routes: BOTA staging, the sparse writer, a raw write at the partition's sectors,
// or the token install for "steady.bin". It owns the running state between pieces;
// that state belongs to one image of one partition and is dropped on every failure,
// so a failed image can never make the next one land inside its partition.
#include "qf_flash.h"

#include "qf_bota.h"
#include "qf_emmc.h"
#include "qf_ext4.h"
#include "qf_log.h"
#include "qf_param.h"
#include "qf_pit.h"
#include "qf_sec.h"
#include "qf_sig.h"
#include "qf_signer.h"
#include "qf_util.h"
#include "qf_zv.h"

#include <platform/plat_mount.h>

#include <ctype.h>
#include <string.h>

#define QF_ZV_MODE_ENG 0
#define QF_ZV_MODE_FAC 10

#define TOKEN_FILE_NAME "steady.bin"
#define TOKEN_MAX_SIZE 0x11000u     // the token library takes at most this much
#define TOKEN_COPY_SECTOR 0x5000u   // the raw copy of the token file, in the partition

#define PARAM_BYTE_MODE 0           // bit shifts of the boot-parameter bytes
#define PARAM_BYTE_PIT 8
#define PARAM_BYTE_DOWNLOAD 16

struct flash_state {
    uint32_t cur_sector;      // raw: next device sector; BOTA, sparse: input sectors consumed
    int64_t remain_sectors;   // sectors of the partition not yet claimed by the image
    bool misc_flashed;        // a MISC image was completed in this run
    bool sig_held;            // a sparse image holds the signature context
    char image[PIT_TEXT_LEN + 1];  // partition of the image in progress, "" when none
};

static struct flash_state g_flash;

static const char *const sig_check_partitions[] = {
    "MISC", "BLCMD", "VBMETA_SYSTEM", "TQV_FW", "BOOT", "RADIO", "KEYSTORAGE", "DTBO",
};
static const char *const umount_partitions[] = { "CACHE", "EFS", "ZYN_EFS" };

#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

int qf_pit_sig_check_partition(const char *name)
{
    return qf_util_name_in(name, sig_check_partitions, COUNT_OF(sig_check_partitions));
}

int umount_partition(const char *name)
{
    if (!qf_util_name_in(name, umount_partitions, COUNT_OF(umount_partitions)))
        return 0;
    char lower[PIT_TEXT_LEN + 1] = {0};
    for (size_t i = 0; name[i] != '\0' && i < PIT_TEXT_LEN; i++)
        lower[i] = (char)tolower((unsigned char)name[i]);
    int r = plat_umount(lower);
    if (r != 0)
        qf_log(QF_LOG_CE, "%s: umount Failed(%d)\n", lower, r);
    return r;
}

void qf_flash_reset(void)
{
    if (g_flash.sig_held)
        release_signature_ctx(g_flash.image);
    qf_pit_bota_drop();
    g_flash.cur_sector = 0;
    g_flash.remain_sectors = 0;
    g_flash.sig_held = false;
    g_flash.image[0] = '\0';
}

int qf_flash_image_unfinished(void)
{
    return g_flash.image[0] != '\0';
}

// Every failure ends the image: the next piece can only begin a new one.
static int flash_fail(void)
{
    qf_flash_reset();
    return -1;
}

// Rollback counts and the engineering-mode rules (the steps before anything is
// written). 0 when the image may be written.
static int check_rules(const char *name, const unsigned char *data, uint32_t length,
                       uint32_t pos, int last, bool first)
{
    bool ext4 = is_ext4_target_partition(name);
    const struct SignerInfo *trailer = NULL;
    if (ext4) {
        // A first piece too short to hold the trailer is an image without one, like
        // any unsigned image; on a locked device the streaming check still refuses it.
        if (first)
            trailer = GetSignerInfo(data, length);
    } else if (last && pos >= SIGNER_INFO_SIZE) {
        trailer = (const struct SignerInfo *)(data + pos - SIGNER_INFO_SIZE);
    }

    int zv_status = get_zv_status();
    if (ext4 && !first)
        return 0;   // rollback and allowance were settled at the first piece

    int ver = GetSignerVer(trailer);
    if (ext4) {
        if (ver == 0) {
            qf_log(QF_LOG_CI, "Custom binary! %s RP Skip Checking..\n", name);
        } else if (CheckSystemRP(trailer, name) < 0) {
            qf_log(QF_LOG_CE, "%s: Unsupported Version\n", name);
            return -1;
        }
    } else if (is_KernelRP_target_partition(name) && CheckKernelRP(trailer, name) < 0) {
        qf_log(QF_LOG_CE, "%s: Unsupported Version\n", name);
        return -1;
    }

    if (ver != 0 && zv_status == 0) {
        // The token library is asked only when the trailer does not name a user build
        // (or a non-factory one): its zero answer allows the build.
        if (memcmp(trailer->build_type, "usr", 3) != 0 &&
            qf_zv_lite_get_status(QF_ZV_MODE_ENG) != 0) {
            qf_log(QF_LOG_SE, "ENG. Please use USER\n");
            return -1;
        }
        if (memcmp(trailer->build_marker, "mrk", 3) != 0 &&
            qf_zv_lite_get_status(QF_ZV_MODE_FAC) != 0) {
            qf_log(QF_LOG_SE, "Factory allow Failed!\n");
            return -1;
        }
    }

    if (last && is_RP_target_partition(name) && Check_RP_version(data, pos, name) < 0) {
        qf_log(QF_LOG_CE, "%s: Unsupported Version\n", name);
        return -1;
    }
    return 0;
}

// Route B: an Android sparse image through the sparse writer, under the streaming
// signature check.
static int write_sparse(const struct pit_entry *e, const char *name, unsigned char *data,
                        uint32_t length, int last, bool first)
{
    if (first) {
        umount_partition(name);
        if (check_ext4_compressed_image(data, length, e->sector_count) != 0)
            return -1;
        if (init_signature_ctx(name) != 0)
            return -1;
        g_flash.sig_held = true;
        qf_emmc_erase(e->first_sector, e->sector_count);
    }
    if (check_ext4_signature(name, data, length, last != 0, g_flash.cur_sector) < 0 &&
        get_device_lock_state() == 1) {
        qf_emmc_erase(e->first_sector, e->sector_count);
        qf_log(QF_LOG_SE, "Device Lock(%s)\n", name);
        return -1;
    }
    uint32_t last_sector = (uint32_t)((uint64_t)e->first_sector + e->sector_count - 1);
    if (write_ext4_compressed_image(name, data, length, e->first_sector, last_sector,
                                    last != 0) < 0)
        return -1;
    if (last) {
        release_signature_ctx(name);
        g_flash.sig_held = false;
    }
    return 0;
}

static int write_raw(uint32_t sector, const unsigned char *data, uint32_t length)
{
    return qf_emmc_write(data, sector, length) == length ? 0 : -1;
}

// Route D: the token file is installed by the token library, then also kept raw in
// its partition, TOKEN_COPY_SECTOR sectors in. The copy is kept only where the
// partition has room for it; the install is the image's result then.
static int write_token(const struct pit_entry *e, const char *name, const unsigned char *data,
                       uint32_t length, uint32_t nsec)
{
    if (length > TOKEN_MAX_SIZE) {
        qf_log(QF_LOG_SE, "'%s' Image size is too big!\n", name);
        return -1;
    }
    qf_log(QF_LOG_CI, "DOWNLOAD TOKEN...\n");
    if (qf_zv_lite_install_token(data, length) != 0) {
        qf_log(QF_LOG_CE, "DOWNLOAD TOKEN Install Error\n");
        qf_set_param_env(PARAM_BYTE_DOWNLOAD, 0);
        return -1;
    }
    uint64_t copy_end = (uint64_t)TOKEN_COPY_SECTOR + (g_flash.cur_sector - e->first_sector) + nsec;
    if (copy_end > e->sector_count) {
        qf_log(QF_LOG_CI, "%s: no room in %s for the raw copy of the token\n", "flash_binary", name);
        return 0;
    }
    return write_raw(g_flash.cur_sector + TOKEN_COPY_SECTOR, data, length);
}

// Route C (and the token file, D): raw pieces at the partition's sectors.
static int write_plain(const struct pit_entry *e, const char *name, const unsigned char *data,
                       uint32_t length, uint32_t nsec, bool first)
{
    char file_name[PIT_TEXT_LEN + 1];
    qf_pit_text(file_name, e->file_name);
    bool token = strcmp(file_name, TOKEN_FILE_NAME) == 0;
    if (first) {
        g_flash.cur_sector = e->first_sector;
        if (!token)
            qf_emmc_erase(e->first_sector, e->sector_count);
    }
    if (qf_pit_sig_check_partition(name)) {
        if (check_signature(name, data, length) < 0) {
            qf_log(QF_LOG_SE, "Secure Failed:%s\n", name);
            return -1;
        }
        qf_log(QF_LOG_CI, "secure check success for %s\n", name);
    }
    if (token)
        return write_token(e, name, data, length, nsec);
    return write_raw(g_flash.cur_sector, data, length);
}

// The image's last piece was written: the boot-parameter bytes of CACHE and MISC.
static void complete_image(const char *name)
{
    if (strcmp(name, "CACHE") == 0 && !g_flash.misc_flashed)
        qf_set_param_env(PARAM_BYTE_MODE, 4);
    if (strcmp(name, "MISC") == 0) {
        g_flash.misc_flashed = true;
        qf_set_param_env(PARAM_BYTE_MODE, 8);
        qf_set_param_env(PARAM_BYTE_PIT, 1);
        qf_log(QF_LOG_CI, "%s: Set recovery Skip\n", "flash_binary");
    }
}

int flash_binary(const char *name, unsigned char *data, uint32_t length, int last)
{
    struct pit_entry *e = name != NULL ? qf_pit_get_entry_by_name(name) : NULL;
    if (e == NULL) {
        qf_log(QF_LOG_SE, "%s: '%s' is not in the PIT\n", "flash_binary", name ? name : "");
        return flash_fail();
    }
    char pname[PIT_TEXT_LEN + 1];
    qf_pit_text(pname, e->name);
    if (data == NULL || length == 0) {
        qf_log(QF_LOG_SE, "%s: '%s' empty piece\n", "flash_binary", pname);
        return flash_fail();
    }
    if (g_flash.image[0] != '\0' && strcmp(g_flash.image, pname) != 0) {
        qf_log(QF_LOG_CE, "%s: '%s' image not finished, '%s' starts anew\n", "flash_binary",
               g_flash.image, pname);
        qf_flash_reset();
    }
    bool first = g_flash.image[0] == '\0';
    if (first) {
        g_flash.cur_sector = 0;
        memcpy(g_flash.image, pname, sizeof(g_flash.image));
    }

    qf_log(QF_LOG_CI, "%s:[%s] Addr:0x%x, blkstart: %d, offset: %d, Size: %d\n", "flash_binary",
           pname, (unsigned)(uintptr_t)data, (int)e->first_sector, (int)g_flash.cur_sector,
           (int)length);

    uint32_t pos = length;
    if (last && is_avb_target_partition(pname) && get_avb_image_end(pname, data, length, &pos) != 0)
        return flash_fail();
    if (check_rules(pname, data, length, pos, last, first) != 0)
        return flash_fail();

    if (qf_get_param_env(PARAM_BYTE_DOWNLOAD) == 0)
        qf_set_param_env(PARAM_BYTE_DOWNLOAD, 1);

    uint32_t nsec = ((length - 1) >> 9) + 1;
    g_flash.remain_sectors = (first ? (int64_t)e->sector_count : g_flash.remain_sectors) - nsec;
    if (g_flash.remain_sectors < 0) {
        qf_log(QF_LOG_SE, "'%s' Image size is too big!\n", pname);
        return flash_fail();
    }

    int result;
    if (qf_pit_check_bota_partition(pname)) {
        char file_name[PIT_TEXT_LEN + 1];
        qf_pit_text(file_name, e->file_name);
        result = make_bota_binary(file_name, e->sector_count, data, length, last);
    } else if (e->image_kind == PIT_IMAGE_KIND_SPARSE) {
        result = write_sparse(e, pname, data, length, last, first);
    } else {
        result = write_plain(e, pname, data, length, nsec, first);
    }
    if (result != 0)
        return flash_fail();

    if (!last) {
        g_flash.cur_sector += nsec;
        return 0;
    }
    complete_image(pname);
    qf_flash_reset();
    return 0;
}
