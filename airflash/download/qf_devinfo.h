// Device information: the "DVIF" greeting's text line and the 500-byte block.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QF_DEVINFO_SIZE 500
#define QF_DEVINFO_USED 140

// Writes "@#MODEL=...;@#\r\n" into out (at least 256 bytes); always 0.
int make_dvif_string(char *out);
// Fills the block into buffer[size] (zero-filled by the caller); -1 when size <= 140.
int qf_devinfo_read(void *buffer, unsigned int size);

#ifdef __cplusplus
}
#endif
