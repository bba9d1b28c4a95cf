/*
 * Logging and result conventions shared by every module of the library:
 * Android log with the tag "velmora:" and a "function:line " prefix, and
 * the 0xF0MMxxxx result codes with their null-argument test.
 */
#ifndef ZV_LOG_H
#define ZV_LOG_H

#include <android/log.h>
#include <stdint.h>

#define ZV_LOG_TAG "velmora:"

#define ZV_LOG(prio, fmt, ...) \
    __android_log_print((prio), ZV_LOG_TAG, "%s:%d " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define ZV_LOGE(fmt, ...) ZV_LOG(ANDROID_LOG_ERROR, fmt, ##__VA_ARGS__)
#define ZV_LOGW(fmt, ...) ZV_LOG(ANDROID_LOG_WARN, fmt, ##__VA_ARGS__)
#define ZV_LOGI(fmt, ...) ZV_LOG(ANDROID_LOG_INFO, fmt, ##__VA_ARGS__)

/* Exported API symbols; everything else of the library stays hidden. */
#define ZV_EXPORT __attribute__((visibility("default")))

/* A library result code: 0xF0 in the top byte, the function id MM, then
 * the failure number. Returned through int like every result here. */
#define ZV_CODE(mm, n) ((int)(0xF0000000u | ((uint32_t)(mm) << 16) | (uint32_t)(n)))

static inline unsigned zv_null_position(const void *const *args, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        if (args[i] == nullptr)
            return i + 1;
    return 0;
}

/* Null test of a function's pointer arguments: the first null one, counted
 * from 1, is logged and returned as 0xF0MM0000 + position. */
#define ZV_NULL_TEST(mm, ...)                                                  \
    do {                                                                       \
        const void *const zv_args_[] = {__VA_ARGS__};                          \
        unsigned zv_p_ = zv_null_position(zv_args_, sizeof zv_args_ / sizeof zv_args_[0]); \
        if (zv_p_ != 0) {                                                      \
            ZV_LOGE("%s: p(%u) is null.\n", __func__, zv_p_);                  \
            return ZV_CODE((mm), zv_p_);                                       \
        }                                                                      \
    } while (0)

#endif
