// libFuzzer target: the token container parser. Each input is parsed as a
// buffer of exactly its own size (any read past it is a sanitizer report)
// and once more inside a zero-padded token area, where the mode database's
// window rule lets the parser go deeper.
#include <android/log.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zv_token.h"

static zv_token_record_t record;
static zv_token_header_t header;
static unsigned char area[ZV_TOKEN_SIZE];

// The parser logs every failure; millions of lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > ZV_TOKEN_SIZE)
        size = ZV_TOKEN_SIZE;
    memset(&record, 0, sizeof record);
    memset(&header, 0, sizeof header);
    zv_token_parse(data, (uint32_t)size, &record, &header);

    memset(area, 0, sizeof area);
    memcpy(area, data, size);
    memset(&record, 0, sizeof record);
    memset(&header, 0, sizeof header);
    zv_token_parse(area, sizeof area, &record, &header);
    return 0;
}
