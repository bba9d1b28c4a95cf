// Flash stage of the download pipeline.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Registers the stage (once per process); 0. A stage that cannot be registered puts
// the file transfer on its direct path (fallback_mode). At a later connection the
// registered stages are kept: both are drained and the writer starts afresh.
int parallel_download_init(void);
// Waits until every part queued to the stage was written (0) or a write failed (its
// negative value); 0 on the direct path.
int qf_notify_download_complete(void);

// The next free slot of the stage, or NULL when the stage has none to give.
void *qf_get_new_buffer(void);
// Gives a slot back; 0, or non-zero when no slot holds `buffer`.
int qf_release_buffer(void *buffer);

// Queues one part for the writer (the direct path writes it at once): 0, or the
// negative value of a write failure reported since the last part; -1 for a name
// longer than a PIT name, with the slot or the big buffer given back.
int send_to_parallel_download(const char *name, void *buffer, unsigned long length, int last);

// A new download: drops the writer's image in progress and a partly gathered image
// from the main thread; with the stages in use only once both have finished what they
// hold, since the flash worker may be inside the writer.
void qf_smp_reset_writer(void);

// Waits, yielding, until both stages have finished everything queued (a stage that
// is not registered counts as empty).
void qf_smp_wait_idle(void);

// The flash worker's loop (after the start handshake); never returns.
void *flash_data_from_v3_smp_layer(void);

#ifdef __cplusplus
}
#endif
