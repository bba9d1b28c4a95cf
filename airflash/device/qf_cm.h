// Connection manager: brings the Wi-Fi link up and keeps it up.
#pragma once

#include <wifivx/wifi_vx.h>

#ifdef __cplusplus
extern "C" {
#endif

// Thread entry; the argument is the connection-mode int of the core record.
void *qf_cm_main(void *conn_mode);
// Main thread: asks for a link and blocks until it is up; returns 0.
int qf_cm_wait_for_setup(void);
// Soft-AP mode: the address text of the first client.
char *qf_cm_get_ip_addr(void);
void qf_cm_cleanup_resource(void);

// 1 while a link is handed to the main loop (the connected flag), else 0.
int qf_cm_is_connected(void);
// The manager that reported the link has been ended: the link is no longer handed over.
void qf_cm_clear_connected(void);

// SIGUSR1 handler of the manager thread: ends it at its next wait.
void thread_exit_handler(int sig);
// Installs thread_exit_handler for SIGUSR1 (process-wide) with the unwinder it needs
// already loaded; the result of sigaction. Start-up calls it before the power-key
// monitor and the first manager start, every manager again when it starts.
int qf_cm_install_exit_handler(void);
// The callback registered with the Wi-Fi library; runs on the manager thread.
void qf_cm_connection_changed_cb(int state, wifi_connection_Info_t *info, void *user);

#ifdef __cplusplus
}
#endif
