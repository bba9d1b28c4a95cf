#include "platform/plat_module.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

// The emulated driver "loads" from any readable module file; nothing else does, and the
// machine's own kernel is never asked.
TEST(PlatModule, AcceptsAModuleFileAndRefusesAnythingElse)
{
    char path[] = "/tmp/plat_module_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, plat_finit_module(fd, "firmware_path=/vendor/firmware/fw.bin", 0));
    close(fd);
    unlink(path);

    errno = 0;
    EXPECT_EQ(-1, plat_finit_module(-1, "", 0));
    EXPECT_EQ(EBADF, errno);
    int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(-1, plat_finit_module(dir, "", 0));
    close(dir);
}
