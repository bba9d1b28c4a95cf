#include "platform/plat_path.h"
#include "platform/plat_props.h"

#include <android-base/properties.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

TEST(PlatPath, ResolvesUnderRootAndRefusesWithoutIt)
{
    char out[64];
    setenv("AIRFLASH_ROOT", "/tmp/watch", 1);
    ASSERT_EQ(0, plat_path("/dev/block/mmcblk0", out, sizeof(out)));
    EXPECT_STREQ("/tmp/watch/dev/block/mmcblk0", out);
    EXPECT_EQ(-1, plat_path("/a/very/long/path/that/does/not/fit/into/the/buffer/at/all", out, 32));
    unsetenv("AIRFLASH_ROOT");
    EXPECT_EQ(-1, plat_path("/dev/block/mmcblk0", out, sizeof(out)));
    EXPECT_EQ(-1, plat_require_root("test"));
}

TEST(PlatProps, LoadsDefaultPropAndFallsBackToDefault)
{
    char dir[] = "/tmp/plat_props_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    char path[128];
    snprintf(path, sizeof(path), "%s/default.prop", dir);
    FILE *f = fopen(path, "w");
    ASSERT_NE(nullptr, f);
    fputs("# comment\nro.product.model = SM-R999 \nro.boot.empty=\n\nbroken line\n", f);
    fclose(f);
    setenv("AIRFLASH_ROOT", dir, 1);
    EXPECT_EQ(2, plat_prop_load());

    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(7, property_get("ro.product.model", value, "unknown"));
    EXPECT_STREQ("SM-R999", value);
    property_get("ro.boot.empty", value, "unknown");
    EXPECT_STREQ("unknown", value);
    property_get("ro.absent", value, "unknown");
    EXPECT_STREQ("unknown", value);

    char big[200];
    memset(big, 'x', sizeof(big) - 1);
    big[sizeof(big) - 1] = '\0';
    ASSERT_EQ(0, plat_prop_set("ro.big", big));
    EXPECT_EQ(PROPERTY_VALUE_MAX - 1, property_get("ro.big", value, ""));
    unlink(path);
    rmdir(dir);
}

// A second module with its own copy of the platform code (libwifivx.so next to the
// service) loads default.prop at its first property_get into the one store of the
// process: a key the store already holds is kept as it is, never written again. (The
// first property_get of the process loads; ctest runs this test in a process of its own.)
TEST(PlatProps, FirstUseKeepsWhatTheStoreHolds)
{
    char dir[] = "/tmp/plat_props_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    char path[128];
    snprintf(path, sizeof(path), "%s/default.prop", dir);
    FILE *f = fopen(path, "w");
    ASSERT_NE(nullptr, f);
    fputs("ro.product.model=SM-R999\n", f);
    fclose(f);
    setenv("AIRFLASH_ROOT", dir, 1);
    android::base::SetProperty("ro.product.model", "set before");

    char value[PROPERTY_VALUE_MAX];
    property_get("ro.product.model", value, "");
    EXPECT_STREQ("set before", value);
    unlink(path);
    rmdir(dir);
}
