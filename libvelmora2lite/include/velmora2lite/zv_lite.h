/*
 * Public interface of libvelmora2lite_recovery: the engineering-mode token
 * library. The caller owns every buffer it passes and reaches the token
 * storage for the library through the callback `zv_client_io_t`.
 */
#ifndef VELMORA2LITE_ZV_LITE_H
#define VELMORA2LITE_ZV_LITE_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_LITE_API __attribute__((visibility("default")))

/* Storage callback: moves one whole record between the caller's storage and
 * the library's buffer. 0 means the record moved; any other value is a
 * failure that the library passes on unchanged. */
typedef int (*zv_client_io_t)(int op, unsigned char *buf);

enum {
    ZV_IO_READ_TOKEN = 1,           /* 0x11000-byte token area */
    ZV_IO_WRITE_TOKEN = 2,
    ZV_IO_READ_INSTALL_RECORD = 3,  /* 32-byte install record */
    ZV_IO_WRITE_INSTALL_RECORD = 4,
    ZV_IO_READ_PRIORITY_TIME = 5,   /* 25-byte priority-time record */
    ZV_IO_WRITE_PRIORITY_TIME = 6,
    ZV_IO_READ_MARKER = 7,          /* 3-byte marker "DEL" or "INS" */
    ZV_IO_WRITE_MARKER = 8
};

/* Mode ids of the engineering-mode queries (16-bit values). */
enum {
    ZV_MODE_ENG = 0,
    ZV_MODE_CUST = 3,
    ZV_MODE_FAC = 10
};

#define ZV_TOKEN_AREA_SIZE 0x11000

/* Room the caller gives every text-command reply (its terminator included);
 * a reply that would not fit is not written. */
#define ZV_LITE_REPLY_MAX 10240

/* 0 when the installed token allows `mode`, else a 0xF0MMxxxx code or the
 * callback's own failure value. `did` points to 16 device-id characters. */
ZV_LITE_API int zv_lite_get_status(int mode, const char *did, zv_client_io_t io);

/* Verifies a token image of `len` bytes (at most 0x11000) for this device
 * and stores it through the callback. */
ZV_LITE_API int zv_lite_install_token(const unsigned char *token, int len, const char *did,
                                      zv_client_io_t io);

/* Runs one engineering-mode text command (the text after "AT+VELMORAS=")
 * and writes the whole reply text and its length into out[ZV_LITE_REPLY_MAX].
 * Returns 0 whenever `out` and `out_len` are given and the reply fits; a
 * failure that cannot be told in a reply that fits is returned instead. */
ZV_LITE_API int zv_lite_qte_command(const char *cmd, int len, const char *model,
                                    const char *did, char *out, int *out_len,
                                    zv_client_io_t io);

#ifdef __cplusplus
}
#endif

#endif
