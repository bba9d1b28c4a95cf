// System properties of the watch.
//
// property_get is the platform's C call; here it sits on libbase's property store,
// which is filled once from $AIRFLASH_ROOT/default.prop (Android's key=value format,
// '#' comments). Tests may also set properties in-process with plat_prop_set.
#pragma once

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value (or default_value when absent or empty) into value[PROPERTY_VALUE_MAX],
// terminated; returns its length.
extern "C" int property_get(const char *key, char *value, const char *default_value);

// Sets a property in this process's store; 0 on success.
int plat_prop_set(const char *key, const char *value);

// Reloads default.prop from the emulated root (done automatically at the first
// property_get). Returns the number of properties read, or -1 when the file is missing.
int plat_prop_load(void);
