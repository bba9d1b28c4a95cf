// Flash stage of the download pipeline.
#pragma once

int parallel_download_init(void);
int qf_notify_download_complete(void);
