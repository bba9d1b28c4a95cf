// Signature service: the single verification context (descriptor and shared mapping of
// /dev/qdrvx), the one-shot check of whole images and the streaming check of sparse
// images. Data to check is always copied to the start of the mapping first.
#include "qf_sig.h"
#include "qf_log.h"
#include "qf_signer.h"
#include "qf_util.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <platform/plat_qdrvx.h>

#define SIG_NAME_LEN 24

struct sig_ctx {
    int fd;                        // -1 when no context is held
    unsigned char *map;            // NULL when no context is held
    char name[SIG_NAME_LEN + 1];
};

static struct sig_ctx g_sig = {-1, NULL, {0}};

static int sig_request(unsigned long request, uint32_t offset, uint32_t length)
{
    struct qdrvx_range range = {offset, length};
    return plat_qdrvx_request(g_sig.fd, request, &range);
}

int init_signature_ctx(const char *name)
{
    if (g_sig.fd >= 0) {
        qf_log(QF_LOG_CI, "sig check is ongoing for the other partition.\n");
        return -1;
    }
    int fd = qf_util_open_watch_path(QDRVX_NODE, O_RDWR | O_SYNC);
    if (fd < 0) {
        qf_log(QF_LOG_CI, "%s file open error %d\n", QDRVX_NODE, fd);
    } else {
        void *map = mmap(NULL, QDRVX_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            g_sig.fd = fd;
            g_sig.map = (unsigned char *)map;
            memset(g_sig.name, 0, sizeof(g_sig.name));
            if (name != NULL)
                strncpy(g_sig.name, name, SIG_NAME_LEN);
            qf_log(QF_LOG_CI, "%s: init for %s success at %p \n", "init_signature_ctx", g_sig.name, map);
            return 0;
        }
        close(fd);
        qf_log(QF_LOG_CI, "mmap error\n");
    }
    g_sig.map = NULL;
    g_sig.fd = -1;
    qf_log(QF_LOG_CI, "init_signature_ctx fail\n");
    return -1;
}

void release_signature_ctx(const char *)
{
    if (g_sig.fd >= 0) {
        qf_log(QF_LOG_CI, "%s: close fd %d\n", "release_signature_ctx", g_sig.fd);
        if (g_sig.map != NULL)
            munmap(g_sig.map, QDRVX_MAP_SIZE);
        close(g_sig.fd);
    }
    g_sig.map = NULL;
    g_sig.fd = -1;
    memset(g_sig.name, 0, sizeof(g_sig.name));
    qf_log(QF_LOG_CI, "%s: complete\n", "release_signature_ctx");
}

int check_signature(const char *name, const unsigned char *data, uint32_t size)
{
    if (init_signature_ctx(name) != 0) {
        qf_log(QF_LOG_CI, "sig ctx init fail\n");
        return -1;
    }
    uint32_t n = size;
    if (name != NULL && is_avb_target_partition(name)) {
        int original = get_original_image_size(name, data, size);
        if (original != -1)
            n = (uint32_t)original;
    }
    qf_log(QF_LOG_CI, "%s: check sig of %s size %u, actual size %u\n", "check_signature", name, size, n);
    int rc = -1;
    if (data == NULL || n > size || n > QDRVX_MAP_SIZE) {
        qf_log(QF_LOG_CI, "%s: range %u does not fit (data %u, max %u)\n", "check_signature", n, size,
               QDRVX_MAP_SIZE);
    } else {
        qf_log(QF_LOG_CI, "%s: try to copy the data\n", "check_signature");
        memcpy(g_sig.map, data, n);
        rc = sig_request(QDRVX_REQ_ONESHOT, 0, n);
        if (rc == 0)
            qf_log(QF_LOG_CI, "%s: sig check succeed for %s\n", "check_signature", name);
        else
            qf_log(QF_LOG_CI, "%s: sig check failed for %s\n", "check_signature", name);
    }
    release_signature_ctx(name);
    return rc == 0 ? 0 : -1;
}

// First piece: hands the signature to the service and gives the signed range that
// starts at the signer trailer. 0, or -1.
static int stream_start(unsigned char *data, uint32_t length, uint32_t *offset)
{
    qf_log(QF_LOG_CI, "start to check sig of %s\n", g_sig.name);
    uint32_t h = length >= 12 ? (uint32_t)qf_util_get_le16(data + 8) + qf_util_get_le16(data + 10) : length;
    if ((uint64_t)h + QDRVX_STREAM_SKIP > length) {
        qf_log(QF_LOG_CI, "%s: piece of %u bytes holds no signature\n", "check_ext4_signature", length);
        return -1;
    }
    if (GetSignerVer(GetSignerInfo(data, length)) != 0) {
        qf_log(QF_LOG_CI, "%s: delete sig before write\n", "check_ext4_signature");
        memset(data + h, 0, QDRVX_SIG_LEN);
    }
    int rc = sig_request(QDRVX_REQ_STREAM_START, h, QDRVX_SIG_LEN);
    if (rc != 0) {
        qf_log(QF_LOG_CI, "sig ctx init failed %d\n", rc);
        return -1;
    }
    *offset = h + QDRVX_STREAM_SKIP;
    return 0;
}

int check_ext4_signature(const char *name, unsigned char *data, uint32_t length, int last,
                         uint32_t consumed)
{
    if (g_sig.fd < 0 || g_sig.map == NULL) {
        qf_log(QF_LOG_CI, "sig ctx is not initialized. something is wrong\n");
        return -1;
    }
    qf_log(QF_LOG_CI, "%s: check ext4 sig of %s size %u\n", "check_ext4_signature", name, length);
    if (data == NULL || length > QDRVX_MAP_SIZE) {
        qf_log(QF_LOG_CI, "%s: range %u does not fit (max %u)\n", "check_ext4_signature", length,
               QDRVX_MAP_SIZE);
        return -1;
    }
    qf_log(QF_LOG_CI, "%s: try to copy the data\n", "check_ext4_signature");
    memcpy(g_sig.map, data, length);
    uint32_t offset = 0;
    int rc;
    if (consumed == 0) {
        if (stream_start(data, length, &offset) != 0)
            return -1;
        if (!last) {
            qf_log(QF_LOG_CI, "%s: this is the first block and not the last\n", "check_ext4_signature");
            rc = sig_request(QDRVX_REQ_STREAM_UPDATE, offset, length - offset);
            if (rc != 0) {
                qf_log(QF_LOG_CI, "sig ctx update of data at %d failed %d\n", 0, rc);
                return -1;
            }
            return 0;
        }
    } else if (!last) {
        if (sig_request(QDRVX_REQ_STREAM_UPDATE, 0, length) != 0) {
            qf_log(QF_LOG_CI, "%s: sig ctx update of data at %d failed\n", "check_ext4_signature",
                   (int)consumed);
            return -1;
        }
        return 0;
    }
    qf_log(QF_LOG_CI, "%s: this is the last\n", "check_ext4_signature");
    rc = sig_request(QDRVX_REQ_STREAM_UPDATE, offset, length - offset);
    if (rc != 0) {
        qf_log(QF_LOG_CI, "sig ctx update of data at %d failed %d\n", (int)consumed, rc);
        return -1;
    }
    rc = sig_request(QDRVX_REQ_STREAM_FINISH, offset, length - offset);
    if (rc == 0) {
        qf_log(QF_LOG_CI, "%s: (%s) valid %d\n", "check_ext4_signature", name, rc);
        return 0;
    }
    qf_log(QF_LOG_CI, "%s: (%s) invalid %d\n", "check_ext4_signature", name, rc);
    return -1;
}
