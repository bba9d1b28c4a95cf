// Signer trailer, AVB footer and rollback checks: where a signed image keeps its
// trailer, what the trailer says, the three rollback rules and the partition classes
// that decide which rule applies to which image.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIGNER_INFO_SIZE 784u        // the trailer ends at the image's end
#define SIGNER_FUSED_RP_BACK 528u    // fused count: this many bytes before the end
#define SIGNER_EXT4_OFFSET 768u      // file-system images: into the first chunk's data
#define SPARSE_HEADER_MAGIC 0xED26FF3Au
#define AVB_FOOTER_SIZE 64u
#define AVB_FOOTER_MAX_VBMETA 0x10000u

// The signer trailer, a byte record inside the image.
struct SignerInfo {
    char tag[11];            // "SignerVer01".."SignerVer03", any case
    char reserved0[109];
    char system_rp[3];       // three decimal digits
    char reserved1[13];
    char kernel_rp[3];       // three decimal digits
    char reserved2[5];
    char build_type[3];      // "usr" = user build
    char reserved3[5];
    char build_marker[3];    // "mrk" = not a factory build
    char reserved4[101];
    unsigned char fused_rp;  // unsigned byte
    char reserved5[527];
};

// The AVB 2.0 footer: the last 64 bytes of an image, big-endian on disk.
struct AvbFooter {
    uint8_t magic[4];        // "AVBf"
    uint32_t version_major;
    uint32_t version_minor;
    uint64_t original_image_size;
    uint64_t vbmeta_offset;
    uint64_t vbmeta_size;
    uint8_t reserved[28];
} __attribute__((packed));

// Trailer of a file-system image (data[length], its first piece): past the sparse
// headers when the image starts with the sparse magic, else at byte 768. NULL when
// the piece is too short to hold the headers and the whole trailer there.
const struct SignerInfo *GetSignerInfo(const unsigned char *data, uint32_t length);

// 1, 2 or 3 by the trailer's tag; 0 for none or an unknown tag.
int GetSignerVer(const struct SignerInfo *info);

// Rollback rules: 0 pass, -1 fail.
int CheckSystemRP(const struct SignerInfo *info, const char *name);
int CheckKernelRP(const struct SignerInfo *info, const char *name);
// Fused count, read at data + end - 528; an end too short for the trailer fails.
int Check_RP_version(const unsigned char *data, uint32_t end, const char *name);

// 1 valid (dst in host order), 0 invalid.
int avb_footer_validate_and_byteswap(const unsigned char *src, struct AvbFooter *dst);

// The footer's original_image_size (low 32 bits), or -1 when the image has no valid
// footer or the footer claims more bytes than data[length] holds.
int get_original_image_size(const char *name, const unsigned char *data, uint32_t length);

// Where the image proper ends in data[length]: the footer's original size for an
// image with a valid footer, else length. 0 with *end set; -1 when a valid footer
// claims more bytes than the data holds (the image is refused).
int get_avb_image_end(const char *name, const unsigned char *data, uint32_t length,
                      uint32_t *end);

int is_avb_target_partition(const char *name);
int is_ext4_target_partition(const char *name);
int is_KernelRP_target_partition(const char *name);
int is_RP_target_partition(const char *name);

#ifdef __cplusplus
}
#endif
