// Emulated watches for the storage tests: a root made by tools/emulated-watch (eMMC
// image with GPT and PIT, signature node, key pair), optionally with its eMMC attached
// to a loop device so the same tests run on real block devices. The file and shell
// helpers are the shared ones of tests/common/test_files.h.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/plat_props.h>

#include "test_files.h"

namespace watch {

using test_files::make_temp_dir;
using test_files::read_file;
using test_files::read_file_at;
using test_files::sh;
using test_files::sh_out;
using test_files::write_file;
using test_files::write_file_at;

// One emulated watch. `root` is what AIRFLASH_ROOT names; with a loop device it is a
// second tree whose nodes are symlinks to the loop device and its partitions.
struct emu {
    std::string dir;       // holds the built root and its keys
    std::string image_root;
    std::string root;
    std::string key;       // private signing key of the watch
    std::string loopdev;   // empty for the image-file variant
    std::string disk;      // root's mmcblk0 (the image file or the loop device)

    bool build(bool loop)
    {
        dir = make_temp_dir("airflash_watch");
        if (dir.empty())
            return false;
        image_root = dir + "/root";
        key = image_root + ".keys/qdrvx.key";
        if (sh(std::string(TEST_SOURCE_DIR) + "/tools/emulated-watch build " + image_root +
               " >/dev/null") != 0)
            return false;
        root = image_root;
        disk = image_root + "/dev/block/mmcblk0";
        if (loop && !attach())
            return false;
        setenv("AIRFLASH_ROOT", root.c_str(), 1);
        plat_prop_load();
        return true;
    }

    // Attaches the image with its partitions and points a second root at them.
    bool attach()
    {
        std::string img = image_root + "/dev/block/mmcblk0";
        loopdev = sh_out("losetup -P --find --show " + img);
        if (loopdev.empty())
            return false;
        // The partitions are not always scanned at attach time.
        sh("partx -u " + loopdev + " >/dev/null 2>&1 || partx -a " + loopdev + " >/dev/null 2>&1");
        root = dir + "/loop";
        if (sh("mkdir -p " + root + "/dev/block && cp -a " + image_root + "/default.prop " +
               image_root + "/vendor " + root + "/ && cp -a " + image_root + "/dev/qdrvx " + root +
               "/dev/") != 0)
            return false;
        disk = root + "/dev/block/mmcblk0";
        if (symlink(loopdev.c_str(), disk.c_str()) != 0)
            return false;
        const char *nodes[] = {"param", "bota", "steady", "debug"};
        for (const char *node : nodes) {
            std::string nr = sh_out("partx -g -o NR,NAME " + loopdev + " | awk 'toupper($2)==toupper(\"" +
                                    node + "\") {print $1}'");
            std::string part = loopdev + "p" + nr;
            // The node shows up a little after the scan; a loaded machine may need
            // seconds (the bound is only for a node that never comes).
            for (int i = 0; i < 1500 && access(part.c_str(), F_OK) != 0; i++)
                usleep(20000);
            if (nr.empty() || symlink(part.c_str(), (root + "/dev/block/" + node).c_str()) != 0)
                return false;
        }
        return true;
    }

    void destroy()
    {
        if (!loopdev.empty()) {
            sh("partx -d " + loopdev + " >/dev/null 2>&1; losetup -d " + loopdev);
            loopdev.clear();
        }
        if (!dir.empty())
            sh("rm -rf " + dir);
        dir.clear();
    }

    std::string sign(const std::vector<unsigned char> &data, const char *mode = "oneshot",
                     const std::string &with_key = "")
    {
        std::string in = dir + "/sign.in", out = dir + "/sign.out";
        write_file(in, data.data(), data.size());
        sh("rm -f " + out);
        sh(std::string(TEST_SOURCE_DIR) + "/tools/qdrvx-sign " + mode + " " +
           (with_key.empty() ? key : with_key) + " " + in + " " + out);
        return out;
    }
};

inline bool is_root()
{
    return geteuid() == 0;
}

}  // namespace watch
