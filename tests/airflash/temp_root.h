// A temporary emulated root for tests that read the watch's files: AIRFLASH_ROOT
// names it while the test runs.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

class TempRootTest : public testing::Test {
protected:
    char root[64] = "/tmp/airflash_test_root.XXXXXX";

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(root), nullptr);
        setenv("AIRFLASH_ROOT", root, 1);
    }
    void TearDown() override
    {
        std::string cmd = std::string("rm -rf ") + root;
        (void)system(cmd.c_str());
        unsetenv("AIRFLASH_ROOT");
    }
    // Writes bytes to the watch path dir/name (dir made as needed).
    void write_node(const std::string &dir, const char *name, const std::string &bytes)
    {
        std::string d = std::string(root) + dir;
        std::string cmd = "mkdir -p " + d;
        ASSERT_EQ(system(cmd.c_str()), 0);
        FILE *f = fopen((d + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
};
