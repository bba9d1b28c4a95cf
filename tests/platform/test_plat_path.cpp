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

// An emulated root holding only default.prop with `text`, named by AIRFLASH_ROOT.
class PlatProps : public ::testing::Test {
protected:
    void use_default_prop(const char *text)
    {
        ASSERT_NE(nullptr, mkdtemp(dir));
        snprintf(path, sizeof(path), "%s/default.prop", dir);
        FILE *f = fopen(path, "w");
        ASSERT_NE(nullptr, f);
        fputs(text, f);
        fclose(f);
        setenv("AIRFLASH_ROOT", dir, 1);
    }
    void TearDown() override
    {
        unlink(path);
        rmdir(dir);
    }
    char dir[32] = "/tmp/plat_props_XXXXXX";
    char path[128] = "";
};

TEST_F(PlatProps, LoadsDefaultPropAndFallsBackToDefault)
{
    use_default_prop("# comment\nro.product.model = QW-7000 \nro.boot.empty=\n\nbroken line\n");
    EXPECT_EQ(2, plat_prop_load());

    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(7, property_get("ro.product.model", value, "unknown"));
    EXPECT_STREQ("QW-7000", value);
    property_get("ro.boot.empty", value, "unknown");
    EXPECT_STREQ("unknown", value);
    property_get("ro.absent", value, "unknown");
    EXPECT_STREQ("unknown", value);

    char big[200];
    memset(big, 'x', sizeof(big) - 1);
    big[sizeof(big) - 1] = '\0';
    ASSERT_EQ(0, plat_prop_set("ro.big", big));
    EXPECT_EQ(PROPERTY_VALUE_MAX - 1, property_get("ro.big", value, ""));
}

// A second module with its own copy of the platform code (libwifivx.so next to the
// service) loads default.prop at its first property_get into the one store of the
// process: a key the store already holds is kept as it is, never written again. (The
// first property_get of the process loads; ctest runs this test in a process of its own.)
TEST_F(PlatProps, FirstUseKeepsWhatTheStoreHolds)
{
    use_default_prop("ro.product.model=QW-7000\n");
    android::base::SetProperty("ro.product.model", "set before");

    char value[PROPERTY_VALUE_MAX];
    property_get("ro.product.model", value, "");
    EXPECT_STREQ("set before", value);
}
