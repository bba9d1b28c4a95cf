// File transfer: command 102, partition images sent part by part in fixed-size packets.
#pragma once

#include "qf_tarq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QF_XMIT_SLOT_SIZE 0x1E00000u      // a pipeline slot: 30 MiB
#define QF_XMIT_GATHER_MAX 0x7000000u     // a gathered image: at most 112 MiB

// Handles one 102 command; 0, or -1 after the failure acks (the caller closes the
// connection).
int qf_tarq_cmd_xmit(const struct tarq_cmd *cmd);

// 1 when the partition's images are gathered whole in the big buffer, else 0.
int check_to_bigbuf(unsigned partition_id);

// Hands the current part, as the session fields describe it, to the writer (direct
// path) or the decompression stage; the result of that hand-on.
int qf_core_write_to_emmc(void);

// The connection ended: gives back a slot still held, drops a partly gathered image
// and (on the direct path) the writer's image in progress.
void qf_xmit_reset(void);
// A new download on the direct path: a partly gathered image is dropped, so that the
// next image's parts do not land behind it.
void qf_xmit_drop_gather(void);
// 1 when the direct path holds a gathered image in the big buffer whose last part has
// not come, else 0.
int qf_xmit_gather_unfinished(void);

#ifdef __cplusplus
}
#endif
