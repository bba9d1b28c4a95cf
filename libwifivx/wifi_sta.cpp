// Station bring-up: the callback registration, joining an access point by WPS
// push-button (wifi_connect) and releasing it (wifi_disconnect), and the steps the soft
// access point shares: starting a daemon, the interface waits, stopping the supplicant.
// Programs run through the platform shell except the long-running ones the library must
// stop again later, which are started without a shell and recorded in _ws_procs.
// The caller may end its thread by cancellation during a call: a start and its record,
// the DHCP client's end and its address flush, and each short open-read-close of a
// file run with cancellation held off, so the clean-up call finds the record true.
#include <wifivx/wifi_vx.h>

#include "wifi_sys.h"
#include "wifi_ws.h"

#include <platform/plat_props.h>

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define STA_MODULE "/lib/modules/ifxdhd.ko"
#define STA_MODULE_PARAMS \
    "firmware_path=/vendor/firmware/ifxdhd_sta.bin nvram_path=/vendor/firmware/ifxnvram.txt"
#define STA_CLI "/system/bin/vx_cli"
#define STA_STATUS_FILE "/tmp/wpa_state"
#define STA_SOCKET_DIR "/data_mirror/vendor/wifi/wpa/sockets"
#define STA_SOCKET STA_SOCKET_DIR "/wlan0"
#define STA_WAIT_START 120
#define STA_WAIT_END 100
#define STA_POLL_PASSES 300
#define STA_LINE_MAX 128
#define STA_STATE_MAX 20

wifi_connection_Info_t connectionInfo;
wifi_connection_cb_t g_callback = NULL;
void *g_user_data = NULL;
ws_procs _ws_procs;

static const char *const sta_models[] = {"TX-Q41", "TX-Q42", "TX-Q43", "TX-Q44"};

#define INFO(...) wifi_vx_log(WIFI_LOG_INFO, __VA_ARGS__)
#define ERR(...) wifi_vx_log(WIFI_LOG_ERR, __VA_ARGS__)

int _ws_path_exists(const char *fixed)
{
    char host[WIFI_PATH_MAX];
    struct stat st;
    return stat(wifi_sys_path(fixed, host), &st) == 0;
}

void _ws_stop_proc(pid_t *pid)
{
    if (*pid > 0)
        wifi_sys->stop(*pid);
    *pid = 0;
}

int _ws_start_proc(pid_t *pid, char *const argv[], const char *out_path)
{
    _ws_stop_proc(pid);
    int held = wifi_sys_cancel_hold();
    pid_t started = wifi_sys->spawn(argv, out_path);
    if (started > 0)
        *pid = started;
    wifi_sys_cancel_restore(held);
    return started < 0 ? -1 : 0;
}

int _ws_fail(const char *reason)
{
    wifi_vx_util_log_check_file_size(WS_LOG_PATH);
    wifi_run_dmesg(reason);
    return -1;
}

static void sta_report(int state)
{
    wifi_connection_cb_t cb = g_callback;
    if (cb != NULL)
        cb(state, &connectionInfo, g_user_data);
}

int wifi_set_connection_cb(wifi_connection_cb_t cb, void *user_data)
{
    if (cb == NULL)
        return -1;
    wifi_vx_util_log_init(WS_LOG_PATH);
    g_user_data = user_data;
    g_callback = cb;
    INFO("Succeeded to set connection_cb in %s\n", "wifi_set_connection_cb");
    wifi_vx_util_log_check_file_size(WS_LOG_PATH);
    return 0;
}

// Leading decimal digits of a text; none gives 0.
static int sta_leading_number(const char *s)
{
    int v = 0;
    for (; *s >= '0' && *s <= '9' && v < 100000; s++)
        v = v * 10 + (*s - '0');
    return v;
}

static int sta_insmod_held(void)
{
    char host[WIFI_PATH_MAX];
    int fd = open(wifi_sys_path(STA_MODULE, host), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ERR("insmod: open(\"%s\") failed: at [%s:%d]", STA_MODULE, "insmod", __LINE__);
        ERR("insmod failed\n");
        return -1;
    }
    ERR("check args : %s", STA_MODULE_PARAMS);
    int r = wifi_sys->finit_module(fd, STA_MODULE_PARAMS, 0);
    int err = errno;
    close(fd);
    if (r == -1)
        ERR("finit_module for \"%s\" failed: %s", "insmod", strerror(err));
    if (r < 0) {
        ERR("insmod failed\n");
        return -1;
    }
    return 0;
}

static int sta_insmod(void)
{
    int held = wifi_sys_cancel_hold();
    int r = sta_insmod_held();
    wifi_sys_cancel_restore(held);
    return r;
}

// Loads the driver module on the models (and hardware revisions) that need it.
static int sta_load_driver(void)
{
    char model[PROPERTY_VALUE_MAX];
    if (property_get("ro.product.model", model, "TX-Q440") < 1)
        ERR("get modelname failed\n");
    int match = 0;
    for (size_t i = 0; i < sizeof(sta_models) / sizeof(sta_models[0]); i++) {
        if (strncmp(model, sta_models[i], 5) == 0)
            match = 1;
    }
    if (!match) {
        ERR("model common\n");
        return 0;
    }
    ERR("model vorn,tulse\n");
    char rev[PROPERTY_VALUE_MAX];
    if (property_get("ro.boot.revision", rev, "0") < 1)
        ERR("get hwrev failed\n");
    int hwrev = sta_leading_number(rev);
    ERR("hw rev : %d\n", hwrev);
    if (hwrev < 15)
        return 0;
    ERR("insmod ifxmodule\n");
    if (_ws_path_exists(WS_OPERSTATE)) {
        INFO("Succeeded to open Wi-Fi Node file (%s)\n", WS_OPERSTATE);
        ERR("skip insmod aleady loaded\n");
        return 0;
    }
    ERR(" Failed to open Wi-Fi Node file (%s)\n", WS_OPERSTATE);
    return sta_insmod();
}

int _ws_check_iface_is_registered(const char *tag)
{
    int count = STA_WAIT_START;
    while (!_ws_path_exists(WS_OPERSTATE)) {
        ERR(" Failed to open Wi-Fi Node file (%s)\n", WS_OPERSTATE);
        wifi_sys->sleep_ms(1000);
        count--;
        if (count == STA_WAIT_END) {
            INFO("%s_ws_check_iface_is_registered() count (%d))\n", tag, count);
            return -1;
        }
    }
    INFO("Succeeded to open Wi-Fi Node file (%s)\n", WS_OPERSTATE);
    INFO("%s_ws_check_iface_is_registered() count (%d))\n", tag, count);
    return 0;
}

// First line of the interface state node; 0, -ENODEV (no node) or -EIO (empty).
static int sta_read_operstate(char line[STA_STATE_MAX])
{
    char host[WIFI_PATH_MAX];
    int held = wifi_sys_cancel_hold();
    FILE *f = fopen(wifi_sys_path(WS_OPERSTATE, host), "re");
    char *got = f != NULL ? fgets(line, STA_STATE_MAX, f) : NULL;
    if (f != NULL)
        fclose(f);
    wifi_sys_cancel_restore(held);
    if (f == NULL)
        return -ENODEV;
    return got != NULL ? 0 : -EIO;
}

int _ws_check_iface_is_up(void)
{
    char line[STA_STATE_MAX];
    int r = sta_read_operstate(line);
    if (r == -ENODEV)
        ERR("Failed to open Wi-Fi Node file (%s)\n", WS_OPERSTATE);
    if (r != 0)
        return r;
    size_t n = strlen(line);
    if (n > 0)
        line[n - 1] = '\0';
    if (strncmp(line, "up", 2) == 0 || strncmp(line, "dormant", 7) == 0) {
        INFO("Succeeded to read Wi-Fi Node file (%s : %s)\n", WS_OPERSTATE, line);
        return 0;
    }
    INFO("Succeeded to read Wi-Fi Node file (%s : %s). return -ENETDOWN\n", WS_OPERSTATE, line);
    return -ENETDOWN;
}

int _ws_wait_iface_up(const char *tag)
{
    int count = STA_WAIT_START;
    while (_ws_check_iface_is_up() != 0) {
        wifi_sys->sleep_ms(1000);
        count--;
        if (count == STA_WAIT_END) {
            INFO("%s_ws_check_iface_is_up() count (%d))\n", tag, count);
            return -1;
        }
    }
    INFO("%s_ws_check_iface_is_up() count (%d))\n", tag, count);
    return count;
}

// The access-point daemon is started without a shell, so nothing in the SSID can
// change the command; any daemon still recorded from an earlier call is stopped first.
static int ws_start_hostapd(void)
{
    if (connectionInfo.ssid[0] == '\0')
        wifi_get_ssid_of_softAp();
    char prog[WIFI_PATH_MAX], conf[WIFI_PATH_MAX];
    wifi_sys_path(WS_HOSTAPD, prog);
    wifi_sys_path("/vendor/etc/wifi/hostapd.conf", conf);
    char *argv[] = {prog, (char *)"-t", (char *)"-n", connectionInfo.ssid, conf, NULL};
    return _ws_start_proc(&_ws_procs.hostapd, argv, NULL);
}

int _ws_activate(const char *program)
{
    int r;
    if (strcmp(program, WS_SUPPLICANT) == 0) {
        char prog[WIFI_PATH_MAX], conf[WIFI_PATH_MAX], log[WIFI_PATH_MAX];
        wifi_sys_path(WS_SUPPLICANT, prog);
        wifi_sys_path("/vendor/etc/wifi/vx_supplicant.conf", conf);
        wifi_sys_path("/efs/recovery//vx_supplicant.log", log);
        r = wifi_sys_runf("%s -t -B -iwlan0 -Dnl80211 -dd -c%s -f%s", prog, conf, log);
    } else {
        r = ws_start_hostapd();
    }
    if (r < 0) {
        ERR("Failed to activate %s in (%s)\n", program, "_ws_activate");
        return -1;
    }
    INFO("Succeeded to activate %s\n", program);
    return 0;
}

int _ws_deactivate(void)
{
    char cli[WIFI_PATH_MAX], dir[WIFI_PATH_MAX];
    if (wifi_sys_runf("%s terminate", wifi_sys_path(STA_CLI, cli)) < 0) {
        ERR("Failed to deactivate wpa_supplicant at [%s:%d]\n", "_ws_deactivate", __LINE__);
        return -1;
    }
    wifi_sys->sleep_ms(1000);
    if (_ws_path_exists(STA_SOCKET)) {
        ERR("/" STA_SOCKET " at [%s:%d] is found)\n", "_ws_deactivate", __LINE__);
        int r = wifi_sys_runf("rm -fr %s", wifi_sys_path(STA_SOCKET_DIR, dir));
        if (r < 0)
            ERR("rm " STA_SOCKET " at [%s:%d] -(res: %d)\n", "_ws_deactivate", __LINE__, r);
    }
    INFO("Succeeded to deactivate wpa_supplicant\n");
    return 0;
}

// Flags of one status poll; set once, never cleared within a call.
struct sta_poll {
    char state[STA_STATE_MAX];
    int associated;
    int completed;
};

// Reads one status listing. 1: associated with a known BSSID; -1: WPS failed; 0: not yet.
static int sta_poll_read(FILE *f, sta_poll *poll)
{
    char line[STA_LINE_MAX];
    rewind(f);
    while (fgets(line, sizeof(line), f) != NULL) {
        char *save = NULL;
        char *key = strtok_r(line, "'=\n", &save);
        if (key == NULL)
            continue;
        int known = strcmp(key, "bssid") == 0 || strcmp(key, "ssid") == 0 ||
                    strcmp(key, "wpa_state") == 0;
        char *value = known ? strtok_r(NULL, "'=\n", &save) : NULL;
        if (value == NULL)
            continue;
        if (strcmp(key, "bssid") == 0) {
            snprintf(connectionInfo.mac, sizeof(connectionInfo.mac), "%.17s", value);
        } else if (strcmp(key, "ssid") == 0) {
            snprintf(connectionInfo.ssid, sizeof(connectionInfo.ssid), "%.32s", value);
        } else {
            if (strcmp(value, poll->state) != 0) {
                INFO("wpa_state (%s) -> (%s)\n", poll->state, value);
                snprintf(poll->state, sizeof(poll->state), "%s", value);
            }
            if (strcmp(value, "ASSOCIATED") == 0)
                poll->associated = 1;
            if (strcmp(value, "COMPLETED") == 0)
                poll->completed = 1;
            if (strcmp(value, "INACTIVE") == 0 && poll->associated) {
                ERR("WPS connection error!!! (WPA state was (ASSOCIATED) and current state "
                    "is (%s))\n",
                    value);
                return -1;
            }
        }
        if (poll->completed && connectionInfo.mac[0] != '\0')
            return 1;
    }
    return 0;
}

// Polls the supplicant's status until the association is complete; 0 or -1.
static int _ws_check_suppConnection(void)
{
    INFO("enter(%s)\n", "_ws_check_suppConnection");
    memset(&connectionInfo, 0, sizeof(connectionInfo));
    sta_poll poll;
    memset(&poll, 0, sizeof(poll));
    snprintf(poll.state, sizeof(poll.state), "UNKNOWN");

    char status[WIFI_PATH_MAX], cli[WIFI_PATH_MAX];
    wifi_sys_path(STA_STATUS_FILE, status);
    wifi_sys_path(STA_CLI, cli);
    FILE *f = fopen(status, "w+e");
    if (f == NULL)
        return -1;
    int res = 0;
    for (int left = STA_POLL_PASSES; left > 0 && res == 0; left--) {
        if (wifi_sys_runf("%s status &> %s", cli, status) < 0)
            ERR("Failed to run system() in %s\n", "_ws_check_suppConnection");
        res = sta_poll_read(f, &poll);
        if (res != 0)
            break;
        if (left % 50 == 0)
            INFO("Chk sup..(%d)\n", left);
        wifi_sys->sleep_ms(100);
    }
    if (res == 1)
        INFO("Found AP MAC(%s) & SSID(%s)\n", connectionInfo.mac, connectionInfo.ssid);
    INFO("exit(%s)\n", "_ws_check_suppConnection");
    fclose(f);
    return res == 1 ? 0 : -1;
}

static int _dhcp_run(void)
{
    char prog[WIFI_PATH_MAX], script[WIFI_PATH_MAX], out[WIFI_PATH_MAX];
    wifi_sys_path("/system/bin/dhcp", prog);
    wifi_sys_path("/system/bin/udhcp_script.vx", script);
    wifi_sys_path("/tmp/dhcp_log", out);
    char *argv[] = {prog,         (char *)"-i", (char *)WS_IFACE, (char *)"-S",
                    (char *)"-v", (char *)"-s", script,           NULL};
    if (_ws_start_proc(&_ws_procs.dhcp_client, argv, out) != 0) {
        ERR("Failed to run dhcp at [%s:%d]\n", "_dhcp_run", __LINE__);
        return -1;
    }
    INFO("Succeeded to run dhcp in %s\n", "_dhcp_run");
    return 0;
}

// Ends the DHCP client and drops the address it configured, as one step: the address
// goes with the record of its client.
static void _dhcp_stop(void)
{
    int held = wifi_sys_cancel_hold();
    if (_ws_procs.dhcp_client > 0) {
        char ip[WIFI_PATH_MAX];
        _ws_stop_proc(&_ws_procs.dhcp_client);
        wifi_sys_runf("%s addr flush dev %s", wifi_sys_path("/system/bin/ip", ip), WS_IFACE);
    }
    wifi_sys_cancel_restore(held);
    INFO("Succeeded to stop dhcp in %s\n", "_dhcp_stop");
}

// Waits for the interface address; -1 (octets 0) when the tries run out.
static int _dhcp_get_ip(int tries, unsigned char oct[4])
{
    memset(oct, 0, 4);
    for (int left = tries; left > 0; left--) {
        int fd = wifi_sys->socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            ERR("Failed to create socket() at [%s:%d]\n", "_dhcp_get_ip", __LINE__);
        } else {
            struct ifreq ifr;
            memset(&ifr, 0, sizeof(ifr));
            snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", WS_IFACE);
            ifr.ifr_addr.sa_family = AF_INET;
            int r = wifi_sys->ioctl(fd, SIOCGIFADDR, &ifr);
            wifi_sys->close(fd);
            if (r >= 0) {
                struct sockaddr_in sin;
                memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
                memcpy(oct, &sin.sin_addr.s_addr, 4);
                INFO("Converted IP address [%d.%d.%d.%d]\n", oct[0], oct[1], oct[2], oct[3]);
                INFO("Succeeded to get IP %s\n", "_dhcp_get_ip");
                return 0;
            }
            ERR("Failed to run ioctl() at [%s:%d]\n", "_dhcp_get_ip", __LINE__);
        }
        if (left % 10 == 0)
            INFO("Getting local IP(%d)\n", left);
        wifi_sys->sleep_ms(1000);
    }
    return -1;
}

// Writes the address into the record and routes through .1 of its /24 network.
static int _add_default_route(const unsigned char oct[4])
{
    snprintf(connectionInfo.ip, sizeof(connectionInfo.ip), "%d.%d.%d.%d", oct[0], oct[1], oct[2],
             oct[3]);
    char gw[16], ip[WIFI_PATH_MAX];
    snprintf(gw, sizeof(gw), "%d.%d.%d.1", oct[0], oct[1], oct[2]);
    if (wifi_sys_runf("%s route add default via %s", wifi_sys_path("/system/bin/ip", ip), gw) < 0) {
        ERR("Failed to add default_route at [%s:%d]\n", "_add_default_route", __LINE__);
        return -1;
    }
    INFO("Succeeded to add default_route in %s\n", "_add_default_route");
    INFO("Succeeded to add default route(%d.%d.%d.%d)\n", oct[0], oct[1], oct[2], 1);
    return 0;
}

// Leaves a failed bring-up after the supplicant was started: log size check, the
// supplicant stopped (and the DHCP client, once it runs), kernel-log capture.
static int sta_abort(const char *reason, int stop_dhcp)
{
    wifi_vx_util_log_check_file_size(WS_LOG_PATH);
    _ws_deactivate();
    if (stop_dhcp)
        _dhcp_stop();
    wifi_run_dmesg(reason);
    return -1;
}

int wifi_connect(void)
{
    wifi_vx_util_log_init(WS_LOG_PATH);
    INFO("enter(%s)\n", "wifi_connect");
    if (sta_load_driver() != 0)
        return -1;
    if (_ws_check_iface_is_registered("[WPS]") != 0) {
        ERR("Failed to init interface. Quit with error at [%s:%d]\n", "wifi_connect", __LINE__);
        return _ws_fail("Failed to init interface");
    }
    if (_ws_activate(WS_SUPPLICANT) < 0) {
        ERR("Failed to activate interface at [%s:%d]\n", "wifi_connect", __LINE__);
        return _ws_fail("Failed to  activate interface");
    }
    int tries = _ws_wait_iface_up("[WPS]");
    if (tries < 0) {
        ERR("Failed to up interface. Quit with error at [%s:%d]\n", "wifi_connect", __LINE__);
        return _ws_fail("Failed to up interface");
    }

    char cli[WIFI_PATH_MAX];
    if (wifi_sys_runf("%s wps_pbc any", wifi_sys_path(STA_CLI, cli)) < 0) {
        ERR("Failed to associate by using wps_pbc at [%s:%d]\n", "_ws_associate", __LINE__);
        ERR("Failed to associate at [%s:%d]\n", "wifi_connect", __LINE__);
        return sta_abort("Failed to associate", 0);
    }
    INFO("Succeeded to associate\n");

    if (_ws_check_suppConnection() != 0) {
        ERR("Failed to check suppConnection at [%s:%d]\n", "wifi_connect", __LINE__);
        return sta_abort("Failed to check suppConnection", 0);
    }
    INFO("Association is completed(WPS mode). Generate WIFI_CONN_STATE_CONNECTED\n");
    sta_report(WIFI_CONN_STATE_CONNECTED);

    if (_dhcp_run() != 0) {
        ERR("Failed to run DHCP at [%s:%d]\n", "wifi_connect", __LINE__);
        return sta_abort("Failed to run DHCP", 0);
    }
    // Without an address there is no link to report: 0.0.0.0 is never handed on.
    unsigned char oct[4];
    if (_dhcp_get_ip(tries, oct) != 0) {
        ERR("Failed to run DHCP at [%s:%d]\n", "wifi_connect", __LINE__);
        return sta_abort("Failed to run DHCP", 1);
    }
    if (_add_default_route(oct) != 0) {
        ERR("Failed to add default route at [%s:%d]\n", "wifi_connect", __LINE__);
        return sta_abort("Failed to add default route", 1);
    }
    INFO("Assigned IP[%s], SSID[%s], MAC[%s]\n", connectionInfo.ip, connectionInfo.ssid,
         connectionInfo.mac);
    // The client keeps the lease renewed while the link is up; wifi_disconnect ends it.
    INFO("Succeeded to stop dhcp in %s\n", "_dhcp_stop");
    wifi_run_dmesg("Succeeded to run WPS");
    INFO("WPS is completed(WPS mode). Generate WIFI_CONN_STATE_COMPLETED\n");
    sta_report(WIFI_CONN_STATE_COMPLETED);
    INFO("exit(%s)\n", "wifi_connect");
    wifi_vx_util_log_check_file_size(WS_LOG_PATH);
    return 0;
}

int wifi_disconnect(void)
{
    wifi_vx_util_log_init(WS_LOG_PATH);
    INFO("enter(%s)\n", "wifi_disconnect");
    _dhcp_stop();
    if (_ws_deactivate() < 0) {
        ERR("Failed to deactivate interface at [%s:%d]\n", "wifi_disconnect", __LINE__);
        return _ws_fail("Failed to deactivate interface");
    }
    INFO("Succeeded to disconnect in (%s)\n", "wifi_disconnect");
    wifi_vx_util_log_check_file_size(WS_LOG_PATH);
    wifi_sys->sleep_ms(1000);
    return 0;
}
