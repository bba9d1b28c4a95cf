// Device information: who the device is, for the PC tool.
//
// make_dvif_string answers the "DVIF" greeting with one text line; qf_devinfo_read
// fills the 500-byte block of command 105 (little-endian words: header, a directory
// of three records, then the records: model name, eMMC identity, carrier id).
#include "qf_devinfo.h"

#include "qf_log.h"
#include "qf_sec.h"
#include "qf_util.h"

#include <platform/plat_props.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DEVINFO_MAGIC 0x12345678u
#define DEVINFO_MODEL_LEN 7
#define DVIF_UN_LEN 20
#define DVIF_SALES_LEN 3
#define DVIF_VER_LEN 13
#define DEVINFO_CID_LEN 16

#define DVIF_UN_PATH "/sys/class/zyn/mmc/un"
#define DEVINFO_CID_PATH "/sys/block/mmcblk0/device/cid"

int make_dvif_string(char *out)
{
    char model[DEVINFO_MODEL_LEN + 1] = {0};
    char sales[DVIF_SALES_LEN + 1] = {0};
    char ver[DVIF_VER_LEN + 1] = {0};
    char un[DVIF_UN_LEN + 1] = {0};  // read as raw bytes: the text ends at its first NUL
    char did[QF_DID_SIZE] = {0};

    if (get_prop_str(model, sizeof(model), "ro.product.model") != 0)
        qf_log(QF_LOG_CE, "%s: Model name get Failed\n", "make_dvif_string");
    if (get_prop_str(sales, sizeof(sales), "ro.sales_code") != 0 &&
        get_prop_str(sales, sizeof(sales), "ro.boot.sales_code") != 0)
        qf_log(QF_LOG_CE, "%s: sales code get Failed\n", "make_dvif_string");
    if (get_prop_str(ver, sizeof(ver), "ro.bootloader") != 0)
        qf_log(QF_LOG_CE, "%s: version get Failed\n", "make_dvif_string");
    if (qf_util_sysfs_get_string(DVIF_UN_PATH, un, DVIF_UN_LEN) != 0)
        qf_log(QF_LOG_CE, "%s: mmc id get Failed\n", "make_dvif_string");
    get_zv_did(did);

    // The longest line is 93 bytes; the caller's buffer holds 256.
    snprintf(out, 256, "@#MODEL=%s;UN=%s;SALES=%s;VER=%s;DID=%s;@#\r\n", model, un, sales, ver, did);
    return 0;
}

static void devinfo_get_model_name(unsigned char *field)
{
    char model[DEVINFO_MODEL_LEN + 1] = {0};
    if (get_prop_str(model, sizeof(model), "ro.product.model") != 0) {
        qf_log(QF_LOG_CE, "%s: Model name get Failed\n", "devinfo_get_model_name");
        return;
    }
    memcpy(field, model, strlen(model));
}

static void devinfo_get_uid(unsigned char *field)
{
    if (qf_util_sysfs_get_string(DEVINFO_CID_PATH, (char *)field, DEVINFO_CID_LEN) != 0) {
        memset(field, 0, DEVINFO_CID_LEN);
        qf_log(QF_LOG_CE, "%s: mmc cid get Failed\n", "devinfo_get_uid");
    }
}

static uint32_t devinfo_get_carrierid(void)
{
    char model[PROPERTY_VALUE_MAX] = {0};
    if (get_prop_str(model, sizeof(model), "ro.product.model") != 0) {
        qf_log(QF_LOG_CE, "%s: Model name get Failed\n", "devinfo_get_carrierid");
        return 0;
    }
    return (uint32_t)atoi(model);
}

int qf_devinfo_read(void *buffer, unsigned int size)
{
    unsigned char *b = (unsigned char *)buffer;
    // Checked before anything is written: the block needs 140 bytes and a spare one.
    if (b == NULL || size <= QF_DEVINFO_USED) {
        qf_log(QF_LOG_CE, "%s: Buffer Overflow(0x%x , 0x%x)\n", "qf_devinfo_read",
               (unsigned)(uintptr_t)(b + QF_DEVINFO_USED), (unsigned)(uintptr_t)b);
        return -1;
    }
    qf_util_put_le32(b, DEVINFO_MAGIC);
    qf_util_put_le32(b + 4, 3);
    static const uint32_t directory[3][3] = {{0, 44, 40}, {1, 84, 40}, {3, 128, 12}};
    for (unsigned i = 0; i < 3; i++) {
        qf_util_put_le32(b + 8 + 12 * i, directory[i][0]);
        qf_util_put_le32(b + 12 + 12 * i, directory[i][1]);
        qf_util_put_le32(b + 16 + 12 * i, directory[i][2]);
    }
    qf_util_put_le32(b + 44, 0);
    qf_util_put_le32(b + 48, 32);
    devinfo_get_model_name(b + 52);
    qf_util_put_le32(b + 84, 1);
    qf_util_put_le32(b + 88, 36);
    devinfo_get_uid(b + 92);
    qf_util_put_le32(b + 128, 3);
    qf_util_put_le32(b + 132, 4);
    qf_util_put_le32(b + 136, devinfo_get_carrierid());
    return 0;
}
