// Upload (dump) protocol.
#pragma once

int qv_kmu_init(void);
int qv_kmu_get_cmd_size(void);
// Negative: failure; 0: next command; 1: end the connection and reboot normally.
int qv_kmu_handle_cmd(const char *command);
