// Decompression stage of the download pipeline.
#pragma once

int compressed_download_init(void);
int cd_notify_download_complete(void);
