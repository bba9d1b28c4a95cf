/*
 * Weak stand-ins for handlers whose modules are not built yet. Each answers
 * its module's failure code; a module's own source file replaces them
 * (delete them here as it lands).
 */
#include "zv_legacy.h"
#include "zv_priority.h"
#include "zv_qte.h"

#define ZV_WEAK __attribute__((weak))

ZV_WEAK int zv_qte_command(zv_context_t *)
{
    ZV_LOGE("This isn't supported command\n");
    return ZV_CODE(0x4A, 0x17);
}

ZV_WEAK int zv_request_token(char *, uint32_t *, uint32_t, const char *, zv_keeping_item_t *,
                             const char *, const char *, const char *, const char *,
                             const uint16_t *, uint16_t, const char *)
{
    ZV_LOGE("Token request is not available\n");
    return ZV_CODE(ZV_MM_REQUEST_TOKEN, 0x10);
}

ZV_WEAK int zv_request_time(char *, uint32_t *, zv_context_t *)
{
    ZV_LOGE("Time request is not available\n");
    return ZV_CODE(ZV_MM_REQUEST_TIME, 0x10);
}

ZV_WEAK int zv_token_check_time_msg(const char *, uint32_t, zv_context_t *)
{
    ZV_LOGE("Time message check is not available\n");
    return ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x10);
}
