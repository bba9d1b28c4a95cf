// Property store of the emulated watch: default.prop loaded into libbase's store.
#include "platform/plat_props.h"
#include "platform/plat_path.h"

#include <android-base/properties.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <string>

static pthread_once_t g_props_once = PTHREAD_ONCE_INIT;

static char *trim(char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return s;
}

// Reads default.prop into the store; with keep_set, a key that already has a value
// keeps it and is not written at all (an empty value reads as no value, so an empty
// one in the file is not written either).
static int plat_prop_read_file(bool keep_set)
{
    char path[PLAT_PATH_MAX];
    if (plat_path("/default.prop", path, sizeof(path)) != 0)
        return -1;
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    char line[512];
    int count = 0;
    while (fgets(line, sizeof(line), f) != NULL) {
        char *s = trim(line);
        if (s[0] == '\0' || s[0] == '#')
            continue;
        char *eq = strchr(s, '=');
        if (eq == NULL)
            continue;
        *eq = '\0';
        char *key = trim(s);
        char *value = trim(eq + 1);
        if (key[0] == '\0')
            continue;
        count++;
        if (keep_set && (value[0] == '\0' || !android::base::GetProperty(key, "").empty()))
            continue;
        android::base::SetProperty(key, value);
    }
    fclose(f);
    return count;
}

int plat_prop_load(void)
{
    return plat_prop_read_file(false);
}

// The store is libbase's, one per process and without a lock, but each module that
// links this file (the service and libwifivx.so) has its own copy of it and so its own
// first load. The service loads first, before it starts any thread; the library's load
// then only reads, so it never writes under another thread's reads, and never undoes
// what plat_prop_set changed.
static void load_once(void)
{
    plat_prop_read_file(true);
}

int plat_prop_set(const char *key, const char *value)
{
    pthread_once(&g_props_once, load_once);
    return android::base::SetProperty(key, value ? value : "") ? 0 : -1;
}

extern "C" int property_get(const char *key, char *value, const char *default_value)
{
    pthread_once(&g_props_once, load_once);
    std::string v = android::base::GetProperty(key ? key : "", "");
    const char *src = v.empty() ? (default_value ? default_value : "") : v.c_str();
    size_t n = strlen(src);
    if (n > PROPERTY_VALUE_MAX - 1)
        n = PROPERTY_VALUE_MAX - 1;
    memcpy(value, src, n);
    value[n] = '\0';
    return (int)n;
}
