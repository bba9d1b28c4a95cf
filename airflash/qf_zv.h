// Glue to the engineering-mode token library.
#pragma once

// Runs one "AT+VELMORAS=" line (writable) and sends the reply; 0 on success.
int qf_zv_cmd(char *line);
// Non-zero once the last engineering-mode command succeeded.
int get_velmora_ready(void);
int qf_zv_lite_get_status(int mode);
int qf_zv_lite_install_token(const unsigned char *token, unsigned int length);
int qf_zv_io(int op, unsigned char *buf);
