// Decompression stage of the download pipeline.
#pragma once

#include <stdint.h>

int compressed_download_init(void);
int cd_notify_download_complete(void);

// The next free slot of the stage (blocks until the worker released it), or NULL.
void *cd_get_new_buffer(void);
// Gives back a slot the main thread took but will not hand on (a refused part); 0, or
// non-zero when no slot holds `buffer`.
int cd_release_buffer(void *buffer);
// Hands a received part to the stage: 0 queued, or the value of an error a worker
// reported since the last request.
int send_to_compressed_download(const char *name, void *buffer, uint32_t part_size, int last,
                                int compressed, uint32_t data_size);
