// Decompression stage of the download pipeline.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct v3_smp_request;

// Registers the stage (once per process); 0. A stage that cannot be registered puts
// the file transfer on its direct path (fallback_mode). At a later connection the
// registered stage is kept and drained, and its failure state is cleared.
int compressed_download_init(void);
// Waits until every part queued to the stage was processed (0) or the stage reported
// an error (its negative value); 0 on the direct path.
int cd_notify_download_complete(void);

// A new download on the registered stage, called only while the stage is empty: a
// partly gathered image is forgotten, so the next image's parts do not land behind it.
void cd_smp_drop_gather(void);
// 1 when the stage holds part of a gathered image whose last part has not come, else
// 0; called only while the stage is empty.
int cd_smp_gather_unfinished(void);

// The next free slot of the stage (blocks until the worker released it), or NULL.
void *cd_get_new_buffer(void);
// Gives back a slot the main thread took but will not hand on (a refused part); 0, or
// non-zero when no slot holds `buffer`.
int cd_release_buffer(void *buffer);
// Hands a received part to the stage: 0 queued, or the value of an error a worker
// reported since the last request; -1 for a name longer than a PIT name, with the
// slot given back.
int send_to_compressed_download(const char *name, void *buffer, uint32_t part_size, int last,
                                int compressed, uint32_t data_size);

// The decompression worker's loop (after the start handshake); never returns.
void *decomp_data_from_v3_smp_layer(void);

// The worker's expansion of a compressed part (req->buffer, req->length bytes) into
// scratch[scratch_size]: 0 with *out_size = req->part_size, or the negative error value
// the stage reports (the failing chunk's size, negated; -1 when that is 0), logged,
// when a chunk lies beyond the part's bytes, does not expand to its share, or the
// chunks do not add up to the part. Never touches a byte outside the two buffers.
int cd_expand_part(const struct v3_smp_request *req, unsigned char *scratch,
                   uint32_t scratch_size, uint32_t *out_size);

// Compressed parts: one chunk per MiB of the expanded part.
#define CD_CHUNK_SIZE 0x100000u
#define CD_CHUNK_STORED 0x80000000u  // header bit: the chunk's bytes are stored as they are

#ifdef __cplusplus
}
#endif
