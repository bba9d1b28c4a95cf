// A temporary emulated root for tests that read the watch's files: AIRFLASH_ROOT
// names it while the test runs.
#pragma once

#include "test_files.h"

#include <gtest/gtest.h>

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
        test_files::sh(std::string("rm -rf ") + root);
        unsetenv("AIRFLASH_ROOT");
    }
    // Writes bytes to the watch path dir/name (dir made as needed).
    void write_node(const std::string &dir, const char *name, const std::string &bytes)
    {
        std::string d = std::string(root) + dir;
        ASSERT_EQ(test_files::sh("mkdir -p " + d), 0);
        ASSERT_TRUE(test_files::write_file(d + "/" + name, bytes.data(), bytes.size()));
    }
};
