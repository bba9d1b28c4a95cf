// Device security state, as the bootloader publishes it in boot properties.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QF_DID_SIZE 17
#define QF_ZV_MODEL_SIZE 11

struct security_info {
    int commercial;
    int tarq_block;
    int zv_status;        // -1 when absent
    int device_lock;
    int rp_version;       // 0 absent, -1 for "ARP"
    char did[QF_DID_SIZE];
    char model[QF_ZV_MODEL_SIZE];
};

int get_commercial_bit(void);
int get_tarqblock_bit(void);
int get_zv_status(void);
int get_device_lock_state(void);
int get_rp_version(void);
// Writes the DID (at most 16 characters and a NUL) into did[17]; -1 when absent.
int get_zv_did(char *did);

// Reads the whole state into the record and reports it on the console and screen.
void qf_security_info(void);
struct security_info *qf_get_security_info(void);

#ifdef __cplusplus
}
#endif
