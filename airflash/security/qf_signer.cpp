// Signer trailer, AVB footer and rollback checks.
//
// Pure functions over one piece of an image and the device's security state: they
// locate the signer trailer (at the start of file-system images, at the end of all
// others, the end being the AVB footer's original size where there is one), read its
// version, apply the system, kernel and fused rollback rules, and name the partition
// classes. Every read stays inside the piece it is given; a piece too short for what
// it must hold gives "none" or a failure, never a read before or past the data.
#include "qf_signer.h"

#include "qf_log.h"
#include "qf_sec.h"
#include "qf_util.h"

#include <string.h>
#include <strings.h>

static_assert(sizeof(struct SignerInfo) == SIGNER_INFO_SIZE, "trailer layout");
static_assert(offsetof(struct SignerInfo, system_rp) == 120, "trailer layout");
static_assert(offsetof(struct SignerInfo, kernel_rp) == 136, "trailer layout");
static_assert(offsetof(struct SignerInfo, build_type) == 144, "trailer layout");
static_assert(offsetof(struct SignerInfo, build_marker) == 152, "trailer layout");
static_assert(offsetof(struct SignerInfo, fused_rp) == 256, "trailer layout");
static_assert(SIGNER_INFO_SIZE - offsetof(struct SignerInfo, fused_rp) == SIGNER_FUSED_RP_BACK,
              "fused count position");
static_assert(sizeof(struct AvbFooter) == AVB_FOOTER_SIZE, "footer layout");

// The device's own system and kernel rollback count.
#define DEVICE_RB_COUNT 1

static const char *const avb_partitions[] = {
    "BOOTLOADER", "LDFW", "KEYSTORAGE", "TZSW", "BOOT", "DTBO", "HARX", "VENDOR_BOOT",
};
static const char *const ext4_partitions[] = {
    "CACHE", "HIDDEN", "USERDATA", "OMR", "EFS", "TQV_BIGSTREAM", "DQMDBG",
    "ZYN_EFS", "SUPER", "PRISM", "OPTICS", "SPU", "METADATA",
};
static const char *const kernel_rp_partitions[] = { "BOOT", "DTBO", "VENDOR_BOOT" };
static const char *const rp_partitions[] = {
    "BOOTLOADER", "LDFW", "KEYSTORAGE", "TZSW", "BLCMD", "VBMETA",
};

#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

int is_avb_target_partition(const char *name)
{
    return qf_util_name_in(name, avb_partitions, COUNT_OF(avb_partitions));
}

int is_ext4_target_partition(const char *name)
{
    return qf_util_name_in(name, ext4_partitions, COUNT_OF(ext4_partitions));
}

int is_KernelRP_target_partition(const char *name)
{
    return qf_util_name_in(name, kernel_rp_partitions, COUNT_OF(kernel_rp_partitions));
}

int is_RP_target_partition(const char *name)
{
    return qf_util_name_in(name, rp_partitions, COUNT_OF(rp_partitions));
}

const struct SignerInfo *GetSignerInfo(const unsigned char *data, uint32_t length)
{
    if (data == NULL)
        return NULL;
    uint64_t offset = SIGNER_EXT4_OFFSET;
    if (length >= 12 && qf_util_get_le32(data) == SPARSE_HEADER_MAGIC) {
        // file_hdr_sz at byte 8, chunk_hdr_sz at byte 10 of the sparse header
        offset += qf_util_get_le16(data + 8) + qf_util_get_le16(data + 10);
    } else {
        qf_log(QF_LOG_CI, "%s: No ext4_file_header\n", "GetSignerInfo");
    }
    if (offset + SIGNER_INFO_SIZE > length)
        return NULL;
    return (const struct SignerInfo *)(data + offset);
}

int GetSignerVer(const struct SignerInfo *info)
{
    static const char *const tags[] = { "SignerVer01", "SignerVer02", "SignerVer03" };
    if (info == NULL)
        return 0;
    for (int i = 0; i < (int)COUNT_OF(tags); i++) {
        if (strncasecmp(info->tag, tags[i], sizeof(info->tag)) == 0) {
            qf_log(QF_LOG_CI, "%s: %.*s\n", "GetSignerVer", (int)sizeof(info->tag), info->tag);
            return i + 1;
        }
    }
    qf_log(QF_LOG_CI, "%s: None\n", "GetSignerVer");
    return 0;
}

// Three decimal digits as the byte values give them (no validation of the digits).
static int rp_digits(const char *d)
{
    return 100 * ((unsigned char)d[0] - '0') + 10 * ((unsigned char)d[1] - '0') +
           ((unsigned char)d[2] - '0');
}

// The system and kernel rules differ only in the digits they read and their texts.
static int check_rb_count(const struct SignerInfo *info, const char *name, bool kernel)
{
    const char *func = kernel ? "CheckKernelRP" : "CheckSystemRP";
    if (info == NULL) {
        qf_log(QF_LOG_CE, "%s: Signer_Info is NULL\n", func);
        return -1;
    }
    if (get_commercial_bit() == 0) {
        qf_log(QF_LOG_CI, "%s: Commercial bit is not set. Skip Checking..\n", func);
        return 0;
    }
    int binary = rp_digits(kernel ? info->kernel_rp : info->system_rp);
    if (binary != 0) {
        if (kernel)
            qf_log(QF_LOG_CI, "KERNEL RB count: DEVICE:%d, BINARY:%d (%s)\n", DEVICE_RB_COUNT,
                   binary, name);
        else
            qf_log(QF_LOG_CI, "SYSTEM RB count: DEVICE:%d, BINARY:%d (%s)\n", DEVICE_RB_COUNT,
                   binary, name);
        return 0;
    }
    if (kernel)
        qf_log(QF_LOG_SE, "KERNEL FAIL D:%d, B:%d (%s)\n", DEVICE_RB_COUNT, 0, name);
    else
        qf_log(QF_LOG_SE, "SYSTEM FAIL D:%d,B:%d(%s)\n", DEVICE_RB_COUNT, 0, name);
    return -1;
}

int CheckSystemRP(const struct SignerInfo *info, const char *name)
{
    return check_rb_count(info, name, false);
}

int CheckKernelRP(const struct SignerInfo *info, const char *name)
{
    return check_rb_count(info, name, true);
}

int Check_RP_version(const unsigned char *data, uint32_t end, const char *name)
{
    if (get_commercial_bit() == 0) {
        qf_log(QF_LOG_CI, "%s: Commercial bit is not set. Skip Checking..\n", "Check_RP_version");
        return 0;
    }
    // The count lies SIGNER_FUSED_RP_BACK bytes before `end`; only an end below that
    // leaves no count to compare (the rest of the trailer is not read here).
    if (data == NULL || end < SIGNER_FUSED_RP_BACK) {
        qf_log(QF_LOG_CE, "%s: Signer_Info is NULL\n", "Check_RP_version");
        return -1;
    }
    uint32_t image = data[end - SIGNER_FUSED_RP_BACK];
    uint32_t device = (uint32_t)get_rp_version();
    qf_log(QF_LOG_CI, "[EFUSE] RB Count: Device(%d), Flash Image(%d)\n", (int)device, (int)image);
    if (device > image) {
        qf_log(QF_LOG_SE, "SW FAIL D:%d B:%d(%s)\n", (int)device, (int)image, name);
        return -1;
    }
    return 0;
}

int avb_footer_validate_and_byteswap(const unsigned char *src, struct AvbFooter *dst)
{
    memcpy(dst, src, sizeof(*dst));
    dst->version_major = qf_be32toh(dst->version_major);
    dst->version_minor = qf_be32toh(dst->version_minor);
    dst->original_image_size = qf_be64toh(dst->original_image_size);
    dst->vbmeta_offset = qf_be64toh(dst->vbmeta_offset);
    dst->vbmeta_size = qf_be64toh(dst->vbmeta_size);
    if (memcmp(dst->magic, "AVBf", 4) != 0) {
        qf_log(QF_LOG_CE, "Footer Magic is incorrect\n");
        return 0;
    }
    if (dst->version_major >= 2) {
        qf_log(QF_LOG_CE, "No Support for Footer version\n");
        return 0;
    }
    return 1;
}

// Reads the footer at the end of data[length]: 1 with *footer filled when it is
// valid, 0 when there is none (VBMETA, a piece shorter than a footer, a footer that
// does not validate or names too large a vbmeta).
static int read_footer(const char *name, const unsigned char *data, uint32_t length,
                       struct AvbFooter *footer)
{
    if (name != NULL && strcmp(name, "VBMETA") == 0) {
        qf_log(QF_LOG_CI, "%s: Always has no footer\n", name);
        return 0;
    }
    if (data == NULL || length < AVB_FOOTER_SIZE ||
        !avb_footer_validate_and_byteswap(data + length - AVB_FOOTER_SIZE, footer)) {
        qf_log(QF_LOG_CE, "%s: Error validating footer\n", name);
        return 0;
    }
    qf_log(QF_LOG_CI, "Footer.magic : %.4s\n", (const char *)footer->magic);
    qf_log(QF_LOG_CI, "Footer.version : %d.%d\n", (int)footer->version_major,
           (int)footer->version_minor);
    qf_log(QF_LOG_CI, "Footer.original_image_size : 0x%llx\n",
           (unsigned long long)footer->original_image_size);
    qf_log(QF_LOG_CI, "Footer.vbmeta_offset : 0x%llx\n", (unsigned long long)footer->vbmeta_offset);
    qf_log(QF_LOG_CI, "Footer.vbmeta_size : 0x%llx\n", (unsigned long long)footer->vbmeta_size);
    if (footer->vbmeta_size > AVB_FOOTER_MAX_VBMETA) {
        qf_log(QF_LOG_CE, "%s: Invalid vbmeta size in footer.\n", name);
        return 0;
    }
    return 1;
}

// The image proper's end in data[length]: 1 with *end the footer's original size,
// 0 when there is no valid footer, -1 when the footer claims more than the data.
static int footer_end(const char *name, const unsigned char *data, uint32_t length,
                      uint32_t *end)
{
    struct AvbFooter footer;
    if (!read_footer(name, data, length, &footer))
        return 0;
    if (footer.original_image_size > length) {
        qf_log(QF_LOG_CE, "%s: Invalid original image size in footer (%llu > %u)\n", name,
               (unsigned long long)footer.original_image_size, length);
        return -1;
    }
    *end = (uint32_t)footer.original_image_size;
    return 1;
}

int get_avb_image_end(const char *name, const unsigned char *data, uint32_t length,
                      uint32_t *end)
{
    *end = length;
    return footer_end(name, data, length, end) < 0 ? -1 : 0;
}

int get_original_image_size(const char *name, const unsigned char *data, uint32_t length)
{
    uint32_t end = 0;
    if (footer_end(name, data, length, &end) != 1)
        return -1;
    return (int)end;
}
