// Flash stage of the download pipeline.
#pragma once

int parallel_download_init(void);
int qf_notify_download_complete(void);

// The next free slot of the stage, or NULL when the stage has none to give.
void *qf_get_new_buffer(void);
// Gives a slot back; 0, or non-zero when no slot holds `buffer`.
int qf_release_buffer(void *buffer);
