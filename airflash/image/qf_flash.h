// Image writer: checks and writes the pieces of one partition image at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes one piece of the image of partition `name` (a PIT partition name); the last
// piece has `last` non-zero. 0, or -1 (the running state is then dropped, so the next
// call starts a new image).
int flash_binary(const char *name, unsigned char *data, uint32_t length, int last);

// 1 when the partition's pieces get the one-shot signature check, else 0.
int qf_pit_sig_check_partition(const char *name);

// Unmounts CACHE, EFS and ZYN_EFS ("cache", "efs", "zyn_efs"); 0, or the failed
// unmount's result. Other names: nothing, 0.
int umount_partition(const char *name);

// Drops the image in progress: the next piece starts a new image. For a new download
// (100/0) and the end of a connection.
void qf_flash_reset(void);

// 1 while an image is in progress (a piece of it was written, its last piece has not
// come), on any route, else 0. Asked only while no piece is being written.
int qf_flash_image_unfinished(void);

#ifdef __cplusplus
}
#endif
