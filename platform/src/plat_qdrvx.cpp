// Signature-service stand-in: requests on the shared node answered from the stand-in's
// own read-only mapping, RSA-2048 PKCS#1 v1.5 over SHA-256 with the watch's public key.
#include "platform/plat_qdrvx.h"
#include "platform/plat_path.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

// The one streaming check of the service (the program holds one context at a time).
struct qdrvx_stream {
    int active;
    int fd;
    unsigned char signature[QDRVX_SIG_LEN];
    mbedtls_sha256_context sha;
};

static struct qdrvx_stream g_stream;

// Maps the node read-only and returns the range's bytes, or NULL with errno.
static const unsigned char *map_range(int fd, const struct qdrvx_range *r, void **map)
{
    struct stat st;
    *map = NULL;
    if (fstat(fd, &st) != 0)
        return NULL;
    if ((uint64_t)st.st_size < QDRVX_MAP_SIZE ||
        (uint64_t)r->offset + r->length > QDRVX_MAP_SIZE) {
        errno = EINVAL;
        return NULL;
    }
    void *m = mmap(NULL, QDRVX_MAP_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return NULL;
    *map = m;
    return (const unsigned char *)m + r->offset;
}

static int verify(const unsigned char hash[32], const unsigned char sig[QDRVX_SIG_LEN])
{
    char path[PLAT_PATH_MAX];
    if (plat_path(QDRVX_PUBKEY_PATH, path, sizeof(path)) != 0) {
        errno = ENOKEY;
        return -1;
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    if (mbedtls_pk_parse_public_keyfile(&pk, path) != 0 ||
        mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA || mbedtls_pk_get_bitlen(&pk) != 2048) {
        mbedtls_pk_free(&pk);
        errno = ENOKEY;
        return -1;
    }
    int rc = mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, 32, sig, QDRVX_SIG_LEN);
    mbedtls_pk_free(&pk);
    return rc == 0 ? 0 : 1;
}

static void stream_end(void)
{
    if (g_stream.active)
        mbedtls_sha256_free(&g_stream.sha);
    memset(&g_stream, 0, sizeof(g_stream));
}

static int oneshot(const unsigned char *data, uint32_t length)
{
    if (length < QDRVX_SIG_LEN)
        return 1;
    unsigned char hash[32];
    if (mbedtls_sha256_ret(data, length - QDRVX_SIG_LEN, hash, 0) != 0) {
        errno = EIO;
        return -1;
    }
    return verify(hash, data + length - QDRVX_SIG_LEN);
}

static int stream_request(int fd, unsigned long request, const unsigned char *data, uint32_t length)
{
    switch (request) {
    case QDRVX_REQ_STREAM_START:
        stream_end();
        if (length != QDRVX_SIG_LEN) {
            errno = EINVAL;
            return -1;
        }
        mbedtls_sha256_init(&g_stream.sha);
        g_stream.active = 1;
        g_stream.fd = fd;
        memcpy(g_stream.signature, data, QDRVX_SIG_LEN);
        return mbedtls_sha256_starts_ret(&g_stream.sha, 0) == 0 ? 0 : -1;
    case QDRVX_REQ_STREAM_UPDATE:
        if (!g_stream.active || g_stream.fd != fd) {
            errno = EINVAL;
            return -1;
        }
        return mbedtls_sha256_update_ret(&g_stream.sha, data, length) == 0 ? 0 : -1;
    default: {
        if (!g_stream.active || g_stream.fd != fd) {
            errno = EINVAL;
            return -1;
        }
        unsigned char hash[32];
        int rc = mbedtls_sha256_finish_ret(&g_stream.sha, hash) == 0
                     ? verify(hash, g_stream.signature) : -1;
        stream_end();
        return rc;
    }
    }
}

int plat_qdrvx_request(int fd, unsigned long request, void *arg)
{
    if (arg == NULL || request > QDRVX_REQ_ONESHOT) {
        errno = EINVAL;
        return -1;
    }
    struct qdrvx_range range;
    memcpy(&range, arg, sizeof(range));
    void *map = NULL;
    const unsigned char *data = map_range(fd, &range, &map);
    if (data == NULL)
        return -1;
    int rc = request == QDRVX_REQ_ONESHOT ? oneshot(data, range.length)
                                          : stream_request(fd, request, data, range.length);
    int saved = errno;
    munmap(map, QDRVX_MAP_SIZE);
    errno = saved;
    return rc;
}
