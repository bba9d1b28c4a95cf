// Records of the screen calls a module makes, through link-time wrappers of the
// screen's functions (see tests/airflash/CMakeLists.txt): each call is kept as a
// text with the calling thread, and tests wait for the calls they expect.
#pragma once

#include <pthread.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

struct screen_call {
    pthread_t thread;
    std::string text;
};

static pthread_mutex_t g_calls_mutex = PTHREAD_MUTEX_INITIALIZER;
static std::vector<screen_call> g_calls;

static inline void record_call(const std::string &text)
{
    pthread_mutex_lock(&g_calls_mutex);
    g_calls.push_back({pthread_self(), text});
    pthread_mutex_unlock(&g_calls_mutex);
}

static inline void clear_calls()
{
    pthread_mutex_lock(&g_calls_mutex);
    g_calls.clear();
    pthread_mutex_unlock(&g_calls_mutex);
}

// The calls made by one thread (or by all when all is set), in order.
static inline std::vector<std::string> calls_of(pthread_t thread, bool all = false)
{
    std::vector<std::string> out;
    pthread_mutex_lock(&g_calls_mutex);
    for (const screen_call &c : g_calls)
        if (all || pthread_equal(c.thread, thread))
            out.push_back(c.text);
    pthread_mutex_unlock(&g_calls_mutex);
    return out;
}

// Polls until done() holds or 30 seconds have passed (a bound for a hang, well past
// what a loaded machine needs); the result of done().
static inline bool wait_until(const std::function<bool()> &done)
{
    for (int i = 0; i < 3000; i++) {
        if (done())
            return true;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return done();
}

extern "C" void __wrap_qf_ui_log_title(int index, const char *text)
{
    record_call("title" + std::to_string(index) + ":" + text);
}
extern "C" void __wrap_qf_ui_log_clear(void) { record_call("clear"); }
