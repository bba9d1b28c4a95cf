// Signer trailer and AVB footer: every reader of the trailer and the footer over one
// image of the input's bytes, with the commercial bit set so that the rollback rules
// read their counts. The image is a buffer of its exact size, so a read before or past
// it is caught.
//
// Input: byte 0 chooses the partition name (and so the class of image), the rest is
// the image.
#include "qf_signer.h"

#include <platform/plat_props.h>

#include "fuzz_root.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *const kNames[] = {
    "BOOT", "VBMETA", "BOOTLOADER", "USERDATA", "SUPER", "DTBO", "RADIO", "TZSW",
};

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_root("fuzz_signer");
    plat_prop_set("ro.boot.commercial_bit", "1");
    plat_prop_set("ro.boot.rp", "3");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
    uint32_t length = (uint32_t)(size - 1);
    unsigned char *img = (unsigned char *)malloc(length ? length : 1);
    if (img == NULL)
        abort();
    if (length > 0)
        memcpy(img, data + 1, length);

    const struct SignerInfo *info = GetSignerInfo(img, length);
    if (GetSignerVer(info) != 0) {
        CheckSystemRP(info, name);
        CheckKernelRP(info, name);
    }
    if (length >= AVB_FOOTER_SIZE) {
        struct AvbFooter footer;
        avb_footer_validate_and_byteswap(img + length - AVB_FOOTER_SIZE, &footer);
    }
    get_original_image_size(name, img, length);
    uint32_t end = length;
    if (get_avb_image_end(name, img, length, &end) == 0 && end <= length) {
        Check_RP_version(img, end, name);
        if (end >= SIGNER_INFO_SIZE)
            GetSignerVer((const struct SignerInfo *)(img + end - SIGNER_INFO_SIZE));
    }
    free(img);
    return 0;
}
