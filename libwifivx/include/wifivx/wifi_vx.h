// libwifivx: the watch's Wi-Fi bring-up library.
//
// The caller registers one connection callback, then brings the link up as a WPS
// station (wifi_connect) or as a soft access point (wifi_run_softAp). Both calls block
// for the whole bring-up and report progress through the callback on the caller's
// thread: state 1 (associated / daemon running), then state 2 (address known / first
// client leased). A failure is only the -1 result of the call.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_VX_API __attribute__((visibility("default")))

#define WIFI_CONN_STATE_CONNECTED 1
#define WIFI_CONN_STATE_COMPLETED 2

// Connection record, filled by the library and read by the callback during the call.
typedef struct {
    char ip[16];   // station: own IPv4 address; soft AP: the first client's lease
    char mac[18];  // station: BSSID of the access point; soft AP: the client's MAC
    char ssid[33]; // station: SSID joined; soft AP: the own SSID
} wifi_connection_Info_t;

typedef void (*wifi_connection_cb_t)(int state, wifi_connection_Info_t *info, void *user_data);

WIFI_VX_API extern wifi_connection_Info_t connectionInfo;
WIFI_VX_API extern wifi_connection_cb_t g_callback;
WIFI_VX_API extern void *g_user_data;
WIFI_VX_API extern FILE *log_file;

// Callback and bring-up operations; 0 success, -1 failure.
WIFI_VX_API int wifi_set_connection_cb(wifi_connection_cb_t cb, void *user_data);
WIFI_VX_API int wifi_connect(void);
WIFI_VX_API int wifi_disconnect(void);
WIFI_VX_API int wifi_run_softAp(void);
WIFI_VX_API int wifi_stop_softAp(void);
WIFI_VX_API int wifi_get_ssid_of_softAp(void);
WIFI_VX_API int wifi_get_leased_ip_n_mac(char *ip, char *mac);

// Library log (/efs/recovery//wifi_vx.log) and kernel-log capture.
WIFI_VX_API void wifi_vx_log(unsigned code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
WIFI_VX_API void wifi_vx_log_title(unsigned code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
WIFI_VX_API void wifi_vx_util_log_init(const char *path);
WIFI_VX_API void wifi_vx_util_log_check_file_size(const char *path);
WIFI_VX_API void wifi_vx_util_dmesg_check_file_size(const char *path);
WIFI_VX_API int wifi_run_dmesg(const char *reason);

// Utilities.
WIFI_VX_API int __txt_to_mac(const char *text, unsigned char mac[6]);
WIFI_VX_API int __execute_file(const char *path, char *const argv[], char *const envp[]);
WIFI_VX_API int _ws_reset(void);

#ifdef __cplusplus
}
#endif
