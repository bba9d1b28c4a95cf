// Power-key monitor (download mode).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ZQ_INPUT_DEVICES "/proc/bus/input/devices"
#define ZQ_INPUT_NEEDED_PRESSES 2

// Thread entry; the argument is the core record (qf_core_get_ctx()), whose
// connection-manager handle the switch replaces; the state and the connection mode
// are read and written through the record's accessors. Finds the
// power key's event node, counts presses and, once two were counted, switches from
// WPS to the soft access point at the first power-key event seen while the main
// loop waits for Wi-Fi. Ends after the switch or on the first failure.
void *zq_input_monitor(void *core);

// Finds the event node of "power-keys" (else "gpio-keys") in the device list and
// writes its watch path ("/dev/input/eventN") into path[size]; 0, or -1.
int zq_input_get_event_name(char *path, int size);

#ifdef __cplusplus
}
#endif
