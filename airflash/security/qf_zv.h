// Glue to the engineering-mode token library: its storage callback over the steady
// partition and the three calls of the service, with the device id and model.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QF_ZV_STEADY_NODE "/dev/block/steady"
#define QF_ZV_RX_SIZE 10240

// Runs one "AT+VELMORAS=" line (writable) and sends the reply; 0 on success.
int qf_zv_cmd(char *line);
// Non-zero once the last engineering-mode command succeeded.
int get_velmora_ready(void);
int qf_zv_lite_get_status(int mode);
int qf_zv_lite_install_token(const unsigned char *token, unsigned int length);
// The library's storage callback: 0 when the op's whole record moved, else -1.
int qf_zv_io(int op, unsigned char *buf);

#ifdef __cplusplus
}
#endif
