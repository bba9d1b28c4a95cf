// Steps shared by the station and the soft access point, and the record of the
// programs the library started and must stop again.
#pragma once

#include <sys/types.h>

#define WS_IFACE "wlan0"
#define WS_OPERSTATE "/sys/class/net/wlan0/operstate"
#define WS_LOG_PATH "/efs/recovery//wifi_vx.log"
#define WS_SUPPLICANT "/system/bin/vx_supplicant"
#define WS_HOSTAPD "/system/bin/hostapd"

// Programs started without a shell (pid 0: not running).
struct ws_procs {
    pid_t hostapd;
    pid_t dhcp_server;
    pid_t dhcp_client;
};
extern ws_procs _ws_procs;

// Stops a recorded program and clears its pid once it has ended; nothing when none is
// recorded.
void _ws_stop_proc(pid_t *pid);
// Stops the program recorded in *pid, starts argv[0] without a shell (output appended
// to out_path when given) and records it. Cancellation cannot come between the start
// and the record. 0, or -1 when it cannot be started.
int _ws_start_proc(pid_t *pid, char *const argv[], const char *out_path);

int _ws_activate(const char *program);
int _ws_check_iface_is_up(void);
int _ws_deactivate(void);
// Waits for the interface node; tag is "[WPS]" or "[softAP]". 0, or -1 after 20 tests.
int _ws_check_iface_is_registered(const char *tag);
// Waits for the interface to be up; the counter left (101 to 120), or -1 after 20 checks.
int _ws_wait_iface_up(const char *tag);
// Size check of the library log and kernel-log capture with a reason; returns -1.
int _ws_fail(const char *reason);
int _ws_path_exists(const char *fixed);
