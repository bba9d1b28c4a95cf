// Soft access point: a fresh SSID and MAC, wlan0 up, the access-point daemon, the fixed
// address 192.168.49.1/24 and a DHCP server; the call returns once the first client
// holds a lease (state 2 with its address and MAC). wifi_stop_softAp ends the daemon and
// the server again and waits for them before their files are removed. Both programs are
// recorded as they start (_ws_start_proc), so a call ended by cancellation leaves
// wifi_stop_softAp everything it needs.
#include <wifivx/wifi_vx.h>

#include "wifi_sys.h"
#include "wifi_ws.h"

#include <platform/plat_props.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#define AP_MODEL_MAX 32
#define AP_SSID_MAX 31
#define AP_LEASES "/tmp/leases"
#define AP_SERVER_LEASES "/tmp/udhcpd.leases"
#define AP_LINE_MAX 128
// Seconds the bring-up waits for the first client's lease before it gives up.
#define AP_LEASE_WAIT_S 600

#define INFO(...) wifi_vx_log(WIFI_LOG_INFO, __VA_ARGS__)
#define ERR(...) wifi_vx_log(WIFI_LOG_ERR, __VA_ARGS__)

// A model text goes into the SSID only when it is short and printable. The SSID reaches
// the daemon as one argument and never passes a shell, so blanks and punctuation stay;
// control characters would garble the logs and the screen.
static int ap_model_ok(const char *model)
{
    size_t n = strlen(model);
    if (n > AP_MODEL_MAX)
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)model[i];
        if (c < 0x20 || c > 0x7E)
            return 0;
    }
    return 1;
}

int wifi_get_ssid_of_softAp(void)
{
    wifi_vx_util_log_init(WS_LOG_PATH);
    char model[PROPERTY_VALUE_MAX];
    int len = property_get("ro.product.model", model, "Watch");
    INFO("Modelname %s, %d [%s:%d]\n", model, len, "wifi_get_ssid_of_softAp", __LINE__);
    const char *name = model;
    if (!ap_model_ok(model)) {
        ERR("Modelname length error. use default [%s:%d]\n", "wifi_get_ssid_of_softAp", __LINE__);
        name = "Watch";
    }
    unsigned r = (unsigned)wifi_sys->random();
    INFO("Unique string %08X, %d [%s:%d]\n", r, len, "wifi_get_ssid_of_softAp", __LINE__);

    memset(connectionInfo.ssid, 0, sizeof(connectionInfo.ssid));
    snprintf(connectionInfo.ssid, AP_SSID_MAX + 1, "%s-%04X", name, r % 65536);

    char node[WIFI_PATH_MAX], cmd[WIFI_CMD_MAX];
    int res = -1;
    if (wifi_sys_fmt(cmd, sizeof(cmd), "echo 00:12:36:47:%02X:%02X > %s", (r / 256) % 256, r % 256,
                     wifi_sys_path("/sys/wifi/mac_addr", node)) == 0)
        res = wifi_sys->run(cmd);
    INFO("mac command %s %d [%s:%d]\n", cmd, res, "wifi_get_ssid_of_softAp", __LINE__);
    INFO("Succeeded to get SSID[%s] of Soft_AP\n", connectionInfo.ssid);
    INFO("exit(%s)\n", "wifi_get_ssid_of_softAp");
    wifi_vx_util_log_check_file_size(WS_LOG_PATH);
    return 0;
}

static int wifi_ifconfig_up(void)
{
    int fd = wifi_sys->socket(PF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        INFO("[softAP] %s: socket(PF_INET, SOCK_DGRAM) failed: %s", "wifi_ifconfig_up",
             strerror(errno));
        INFO("ifconfig_up wlan0 = res %d\n", -1);
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", WS_IFACE);
    int res = -1;
    if (wifi_sys->ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        INFO("[softAP] %s: ioctl(SIOCGIFFLAGS) failed for interface %s: %s", "wifi_ifconfig_up",
             WS_IFACE, strerror(errno));
    } else {
        ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
        if (wifi_sys->ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
            INFO("[softAP] %s: ioctl(SIOCSIFFLAGS) failed for interface %s (up=%d): %s",
                 "wifi_ifconfig_up", WS_IFACE, 1, strerror(errno));
        else
            res = 0;
    }
    wifi_sys->close(fd);
    INFO("ifconfig_up wlan0 = res %d\n", res);
    return res;
}

// Address, DHCP server (started without a shell, so it can be stopped by pid), sync.
static int _dhcp_server_run(void)
{
    INFO("enter(%s)\n", "_dhcp_server_run");
    char ip[WIFI_PATH_MAX], prog[WIFI_PATH_MAX], conf[WIFI_PATH_MAX];
    int r_ip = wifi_sys_runf("%s addr add 192.168.49.1/24 brd 192.168.49.255 dev %s",
                             wifi_sys_path("/system/bin/ip", ip), WS_IFACE);
    INFO("executed /system/bin/ip. res = %d\n", r_ip);

    wifi_sys_path("/system/bin/dhcpd", prog);
    wifi_sys_path("/vendor/etc/wifi/dhcpd.conf", conf);
    char *argv[] = {prog, conf, (char *)"-f", (char *)"-S", NULL};
    int r_dhcpd = _ws_start_proc(&_ws_procs.dhcp_server, argv, NULL);
    INFO("executed /system/bin/dhcpd. res = %d\n", r_dhcpd);

    int sum = r_ip + r_dhcpd + wifi_sys->run("sync");
    if (sum < 0) {
        ERR("Failed to run dhcp_server at [%s:%d]\n", "_dhcp_server_run", __LINE__);
        return -1;
    }
    INFO("Succeeded to run dhcp_server in %s\n", "_dhcp_server_run");
    return 0;
}

// First lease of a dumpleases listing: its MAC and, if present, its address.
static void ap_first_lease(FILE *f, char *ip, char *mac)
{
    memset(ip, 0, 16);
    memset(mac, 0, 18);
    char line[AP_LINE_MAX];
    while (fgets(line, sizeof(line), f) != NULL) {
        if (line[0] == '\n')
            continue;
        char *save = NULL;
        char *first = strtok_r(line, " \n\r", &save);
        if (first == NULL || strcmp(first, "Mac") == 0)
            continue;
        snprintf(mac, 18, "%.17s", first);
        char *second = strtok_r(NULL, " \n\r", &save);
        if (second != NULL)
            snprintf(ip, 16, "%.15s", second);
        return;
    }
}

// First lease of a listing file, read with cancellation held off so the stream is
// always closed; -1 (ip and mac untouched) when the file cannot be opened.
static int ap_read_lease_file(const char *host, char *ip, char *mac)
{
    int held = wifi_sys_cancel_hold();
    FILE *f = fopen(host, "re");
    if (f != NULL) {
        ap_first_lease(f, ip, mac);
        fclose(f);
    }
    wifi_sys_cancel_restore(held);
    return f != NULL ? 0 : -1;
}

int wifi_get_leased_ip_n_mac(char *ip, char *mac)
{
    wifi_vx_util_log_init(WS_LOG_PATH);
    INFO("Dump /tmp/leases\n");
    char leases[WIFI_PATH_MAX], log[WIFI_PATH_MAX];
    wifi_sys_path(AP_LEASES, leases);
    wifi_sys_path(WS_LOG_PATH, log);
    if (wifi_sys_runf("cat %s >> %s", leases, log) < 0)
        ERR("Failed to get leases_info at [%s:%d] \n", "wifi_get_leased_ip_n_mac", __LINE__);
    if (ap_read_lease_file(leases, ip, mac) != 0) {
        ERR("Failed to open /tmp/leases at [%s:%d] \n", "wifi_get_leased_ip_n_mac", __LINE__);
        wifi_vx_util_log_check_file_size(WS_LOG_PATH);
        return -1;
    }
    INFO("Succeeded to get the leased Mac: [%s], IP: [%s]\n", mac, ip);
    wifi_vx_util_log_check_file_size(WS_LOG_PATH);
    return 0;
}

static int ap_list_leases(void)
{
    char prog[WIFI_PATH_MAX], server[WIFI_PATH_MAX], leases[WIFI_PATH_MAX];
    wifi_sys_path("/system/bin/dumpleases", prog);
    wifi_sys_path(AP_SERVER_LEASES, server);
    wifi_sys_path(AP_LEASES, leases);
    int r = wifi_sys_runf("%s -f %s &> %s", prog, server, leases);
    INFO("executed /system/bin/dumpleases. res = %d\n", r);
    if (r < 0)
        ERR("Failed to run dumpleases at [%s:%d] \n", "wifi_run_softAp", __LINE__);
    return r;
}

// Whether the current listing holds a lease with a usable address and a MAC.
static int ap_listing_has_lease(void)
{
    char host[WIFI_PATH_MAX], ip[16], mac[18];
    if (ap_read_lease_file(wifi_sys_path(AP_LEASES, host), ip, mac) != 0)
        return 0;
    struct in_addr a;
    return mac[0] != '\0' && inet_pton(AF_INET, ip, &a) == 1;
}

// Waits for the server's lease file, then lists it once a second until the first client
// appears, and reads that lease into the record. The open lease file, or NULL when no
// lease came within AP_LEASE_WAIT_S seconds.
static FILE *ap_wait_for_lease(void)
{
    char host[WIFI_PATH_MAX];
    wifi_sys_path(AP_SERVER_LEASES, host);
    INFO("Start to check %s file\n", AP_SERVER_LEASES);
    int left = AP_LEASE_WAIT_S;
    FILE *f;
    while ((f = fopen(host, "re")) == NULL) {
        if (--left <= 0)
            return NULL;
        wifi_sys->sleep_ms(1000);
    }
    INFO("Succeeded to open %s file\n", AP_SERVER_LEASES);
    for (;;) {
        ap_list_leases();
        if (ap_listing_has_lease())
            break;
        if (--left <= 0) {
            fclose(f);
            return NULL;
        }
        wifi_sys->sleep_ms(1000);
    }
    wifi_get_leased_ip_n_mac(connectionInfo.ip, connectionInfo.mac);
    wifi_sys->sleep_ms(1000);
    return f;
}

static void _ws_pm_control(void)
{
    char wl[WIFI_PATH_MAX], set[WIFI_CMD_MAX];
    wifi_sys_path("/system/bin/wl", wl);
    int sum = -1;
    if (wifi_sys_fmt(set, sizeof(set), "%s PM %d", wl, 0) == 0) {
        sum = wifi_sys->run(set);
        INFO("Set /system/bin/wl PM is ");
        sum += wifi_sys_runf("%s PM", wl);
    }
    if (sum < 0)
        ERR("Failed PM control(%s) at [%s:%d]\n", set, "_ws_pm_control", __LINE__);
    else
        INFO("Succeeded to run PM control(%s)\n", set);
}

// Ends the daemon and the server this library started.
static void ap_stop_started(void)
{
    _ws_stop_proc(&_ws_procs.hostapd);
    _ws_stop_proc(&_ws_procs.dhcp_server);
}

static int ap_fail(const char *reason)
{
    INFO("exit(%s)\n", "wifi_run_softAp");
    return _ws_fail(reason);
}

int wifi_run_softAp(void)
{
    wifi_vx_util_log_init(WS_LOG_PATH);
    INFO("enter(%s)\n", "wifi_run_softAp");
    wifi_get_ssid_of_softAp();
    if (_ws_check_iface_is_registered("[softAP]") != 0) {
        ERR("Failed to init interface. Quit with error at [%s:%d] \n", "wifi_run_softAp", __LINE__);
        return ap_fail("Failed to init interface");
    }
    if (wifi_ifconfig_up() != 0) {
        ERR("Failed to ifconfig_up [%s:%d] \n", "wifi_run_softAp", __LINE__);
        return ap_fail("Failed to load firmware");
    }
    if (_ws_activate(WS_HOSTAPD) < 0) {
        ERR("Failed to activate interface at [%s:%d] \n", "wifi_run_softAp", __LINE__);
        return ap_fail("Failed to activate interface");
    }
    if (_ws_wait_iface_up("[softAP]") < 0) {
        ERR("Failed to up interface. Quit with error at [%s:%d] \n", "wifi_run_softAp", __LINE__);
        return ap_fail("Failed to up interface");
    }
    INFO("iface is up and hostapd is running(softAP mode). Generate WIFI_CONN_STATE_CONNECTED\n");
    if (g_callback != NULL)
        g_callback(WIFI_CONN_STATE_CONNECTED, &connectionInfo, g_user_data);

    if (_dhcp_server_run() != 0) {
        ERR("Failed to run DHCP at [%s:%d] \n", "wifi_run_softAp", __LINE__);
        _ws_deactivate();
        ap_stop_started();
        return ap_fail("Failed to run DHCP");
    }
    FILE *leases = ap_wait_for_lease();
    if (leases == NULL) {
        ERR("Failed to get a lease at [%s:%d] \n", "wifi_run_softAp", __LINE__);
        ap_stop_started();
        return ap_fail("Failed to run DHCP");
    }
    _ws_pm_control();
    wifi_run_dmesg("Succeeded to run softAP");
    INFO("DHCP server leased IP(softAP mode). Generate WIFI_CONN_STATE_COMPLETED\n");
    if (g_callback != NULL)
        g_callback(WIFI_CONN_STATE_COMPLETED, &connectionInfo, g_user_data);
    fclose(leases);
    INFO("exit(%s)\n", "wifi_run_softAp");
    wifi_vx_util_log_check_file_size(WS_LOG_PATH);
    return 0;
}

static int _dhcp_server_stop(void)
{
    INFO("enter(%s)\n", "_dhcp_server_stop");
    char killall[WIFI_PATH_MAX], prog[WIFI_PATH_MAX], leases[WIFI_PATH_MAX];
    int sum = wifi_sys_runf("%s %s", wifi_sys_path("/system/bin/killall", killall),
                            wifi_sys_path("/system/bin/udhcpd", prog));
    _ws_stop_proc(&_ws_procs.dhcp_server);
    sum += wifi_sys_runf("rm -rf %s", wifi_sys_path(AP_SERVER_LEASES, leases));
    sum += wifi_sys->run("sync");
    if (sum < 0) {
        ERR("Failed to stop dhcp_server at [%s:%d]\n", "_dhcp_server_stop", __LINE__);
        return -1;
    }
    INFO("Succeeded to stop dhcp_server in %s\n", "_dhcp_server_stop");
    return 0;
}

int wifi_stop_softAp(void)
{
    wifi_vx_util_log_init(WS_LOG_PATH);
    char killall[WIFI_PATH_MAX], prog[WIFI_PATH_MAX], dir[WIFI_PATH_MAX];
    int sum = wifi_sys_runf("%s %s", wifi_sys_path("/usr/bin/killall", killall),
                            wifi_sys_path("/usr/bin/hostapd", prog));
    _ws_stop_proc(&_ws_procs.hostapd);
    sum += wifi_sys_runf("rm -rf %s", wifi_sys_path("/tmp/hostapd", dir));
    sum += _dhcp_server_stop();
    sum += wifi_sys->run("sync");
    if (sum >= 0) {
        INFO("Succeeded to kill hostapd in (%s)\n", "wifi_stop_softAp");
        wifi_vx_util_log_check_file_size(WS_LOG_PATH);
        return 0;
    }
    ERR("Failed to kill hostapd at [%s:%d] \n", "wifi_stop_softAp", __LINE__);
    INFO("exit(%s)\n", "wifi_stop_softAp");
    wifi_run_dmesg("Failed to kill hostapd");
    return -1;
}
