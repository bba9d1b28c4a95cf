// Connection manager: brings the Wi-Fi link up and keeps it up.
#pragma once

// Thread entry; the argument is the connection-mode int of the core record.
void *qf_cm_main(void *conn_mode);
// Main thread: asks for a link and blocks until it is up; returns 0.
int qf_cm_wait_for_setup(void);
// Soft-AP mode: the address text of the first client.
char *qf_cm_get_ip_addr(void);
void qf_cm_cleanup_resource(void);
