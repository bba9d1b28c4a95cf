// The screen: mode image, four title lines, a ten-line log and a progress bar.
#pragma once

#include "qf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int qf_ui_init(qf_op_mode mode);
int qf_ui_draw_image(const char *name);
void qf_draw_backgrounds(void);
void qf_ui_progress_bar_init(void);
void qf_ui_draw_progress_bar_head(void);
void qf_ui_draw_progress_bar_update(unsigned int percent);
void qf_ui_draw_progress_bar_tail(void);
void qf_ui_log_clear(void);
void qf_ui_log_title(int index, const char *text);
void qf_ui_log(const char *text, unsigned int colour);

#ifdef __cplusplus
}
#endif
