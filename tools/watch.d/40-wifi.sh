# Wi-Fi of the emulated watch. There is no radio here: wlan0 is one end of a veth pair
# inside a network namespace (tools/emulated-watch run, or a test), and the programs the
# Wi-Fi library runs are stand-ins in /system/bin:
#   sh              the platform shell (mksh)
#   vx_supplicant   wpa_supplicant with the wired driver in place of nl80211
#   vx_cli          wpa_cli on the supplicant's control socket; "wps_pbc" becomes
#                   "reassociate": the PC side plays an open access point with no WPS
#                   registrar, so the push-button join is the open network's join
#   dhcp            busybox udhcpc kept in the foreground (so the library can end it),
#                   with udhcp_script.vx putting the lease on the interface
#   dhcpd, dumpleases  busybox udhcpd and dumpleases
#   ip              iproute2
#   hostapd, wl, killall (also /usr/bin), dmesg
#                   recording stand-ins: each appends its command line to
#                   /tmp/standins.log; hostapd then waits until it is ended, dmesg
#                   prints two emulated kernel lines and clears nothing
# Configurations in /vendor/etc/wifi; the driver module placeholder /lib/modules/ifxdhd.ko;
# the MAC node /sys/wifi/mac_addr; /sys/class/net points at the sysfs of the namespace
# the program runs in.
# A busybox udhcpd configuration: IFACE leases NET.FIRST to NET.LAST of the /24 NET,
# whose router is NET.1, with its lease and pid files in DIR; EXTRA, a further setting.
wifi_udhcpd_conf() {  # IFACE NET FIRST LAST DIR [EXTRA]
  cat <<EOF
interface $1
start $2.$3
end $2.$4
max_leases 21
lease_file $5/udhcpd.leases
pidfile $5/udhcpd.pid
EOF
  [ -z "${6:-}" ] || echo "$6"
  cat <<EOF
opt subnet 255.255.255.0
opt router $2.1
opt lease 3600
EOF
}

watch_build_wifi() {
  local root=$1
  local bin=$root/system/bin
  mkdir -p "$bin" "$root/usr/bin" "$root/bin" "$root/vendor/etc/wifi" "$root/vendor/firmware" \
    "$root/lib/modules" "$root/sys/wifi" "$root/efs/recovery" "$root/tmp" \
    "$root/data_mirror/vendor/wifi/wpa/sockets" "$root/pc"
  local sock=$root/data_mirror/vendor/wifi/wpa/sockets
  local record=$root/tmp/standins.log

  ln -sfn /usr/bin/mksh "$bin/sh"
  ln -sfn /usr/sbin/ip "$bin/ip"
  ln -sfn /bin/rm "$root/bin/rm"
  rm -rf "$root/sys/class/net"
  ln -s /sys/class/net "$root/sys/class/net"

  cat > "$bin/vx_supplicant" <<EOF
#!/bin/bash
args=()
for a in "\$@"; do
  case "\$a" in -Dnl80211) a=-Dwired ;; esac
  args+=("\$a")
done
exec /usr/sbin/wpa_supplicant "\${args[@]}"
EOF
  cat > "$bin/vx_cli" <<EOF
#!/bin/bash
[ "\${1:-}" = wps_pbc ] && set -- reassociate
exec /usr/sbin/wpa_cli -p "$sock" -i wlan0 "\$@"
EOF
  cat > "$bin/dhcp" <<EOF
#!/bin/bash
args=()
for a in "\$@"; do
  [ "\$a" = -v ] || args+=("\$a")
done
exec /usr/bin/busybox udhcpc -f "\${args[@]}"
EOF
  cat > "$bin/udhcp_script.vx" <<'EOF'
#!/bin/sh
# udhcpc events: the lease goes on the interface; the library adds the route itself.
case "$1" in
  deconfig) /usr/sbin/ip -4 addr flush dev "$interface" ;;
  bound|renew)
    /usr/sbin/ip -4 addr flush dev "$interface"
    /usr/sbin/ip addr add "$ip/${mask:-24}" ${broadcast:+brd "$broadcast"} dev "$interface" ;;
esac
exit 0
EOF
  printf '#!/bin/sh\nexec /usr/bin/busybox udhcpd "$@"\n' > "$bin/dhcpd"
  printf '#!/bin/sh\nexec /usr/bin/busybox dumpleases "$@"\n' > "$bin/dumpleases"

  local name
  for name in "$bin/wl" "$bin/killall" "$root/usr/bin/killall"; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\nexit 0\n' "${name#"$root"}" "$record" > "$name"
  done
  printf '#!/bin/sh\necho "/system/bin/hostapd $*" >> "%s"\nmkdir -p "%s"\nexec sleep 2147483647\n' \
    "$record" "$root/tmp/hostapd" > "$bin/hostapd"
  cat > "$bin/dmesg" <<EOF
#!/bin/sh
echo "/system/bin/dmesg \$*" >> "$record"
echo "[\$(date '+%a %b %e %T %Y')] emulated watch: wlan0: link state changed"
echo "[\$(date '+%a %b %e %T %Y')] emulated watch: kernel log kept (not cleared)"
EOF
  chmod 755 "$bin"/vx_supplicant "$bin"/vx_cli "$bin"/dhcp "$bin"/udhcp_script.vx "$bin"/dhcpd \
    "$bin"/dumpleases "$bin"/wl "$bin"/killall "$root"/usr/bin/killall "$bin"/hostapd "$bin"/dmesg

  # The supplicant joins the PC side's open wired network; no option of it logs keys.
  cat > "$root/vendor/etc/wifi/vx_supplicant.conf" <<EOF
ctrl_interface=$sock
ap_scan=0
network={
	ssid="EmulatedPC"
	key_mgmt=NONE
}
EOF
  cat > "$root/vendor/etc/wifi/hostapd.conf" <<'EOF'
# open network on wlan0; the SSID comes from the command line
interface=wlan0
driver=nl80211
auth_algs=1
wpa=0
EOF
  # auto_time 1: the lease file is rewritten every second, so the first lease shows soon.
  wifi_udhcpd_conf wlan0 192.168.49 20 40 "$root/tmp" "auto_time 1" >"$root/vendor/etc/wifi/dhcpd.conf"
  # The PC side in station mode: it plays the access point with its own DHCP server.
  wifi_udhcpd_conf pc0 192.168.50 100 120 "$root/pc" >"$root/pc/udhcpd.conf"
  # The PC side in soft-AP mode takes its lease from the watch with the same client script.
  ln -sfn ../system/bin/udhcp_script.vx "$root/pc/udhcpc.script"
  : > "$root/lib/modules/ifxdhd.ko"
  : > "$root/sys/wifi/mac_addr"
}
