// Power-key monitor (download mode).
#pragma once

// Thread entry; the argument is the core record (struct qf_core_ctx *).
void *zq_input_monitor(void *core);
