# Screen, battery and power key of the emulated watch:
#   /res/images            font and mode images (tools/make-screen-res)
#   /tmp/screen            the memory display: every flipped frame as frame-NNNNNN.png
#                          (the last 200) and latest.png
#   /sys/class/power_supply/battery/capacity   battery level in percent (80)
#   /proc/bus/input/devices                    input devices; "power-keys" is event2
#   /dev/input/event0, /dev/input/event2       FIFOs; tools/watch-key ROOT presses the key
# One entry of /proc/bus/input/devices: a key device of the platform bus.
screen_input_device() {  # NAME INPUT EVENT KEY_BITS
  cat <<EOF
I: Bus=0019 Vendor=0001 Product=0001 Version=0100
N: Name="$1"
P: Phys=$1/input0
S: Sysfs=/devices/platform/$1/input/$2
U: Uniq=
H: Handlers=kbd $3 
B: PROP=0
B: EV=3
B: KEY=$4

EOF
}

watch_build_screen() {
  local root=$1
  "$WATCH_TOP/tools/make-screen-res" "$root/res/images"
  mkdir -p "$root/tmp/screen" "$root/sys/class/power_supply/battery" "$root/proc/bus/input" "$root/dev/input"
  echo 80 > "$root/sys/class/power_supply/battery/capacity"
  { screen_input_device gpio-keys input0 event0 "8000 0 0"
    screen_input_device power-keys input2 event2 "10000000000000 0"; } >"$root/proc/bus/input/devices"
  local node
  for node in event0 event2; do
    [ -p "$root/dev/input/$node" ] || { rm -f "$root/dev/input/$node"; mkfifo "$root/dev/input/$node"; }
  done
}
