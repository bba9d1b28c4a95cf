// An emulated eMMC for the writer's tests: an 80 MiB image of random bytes under a
// fresh AIRFLASH_ROOT, partitioned with sgdisk (param, bota, steady resolve through
// its GPT) and a PIT at sector 34 naming the partitions the tests flash. The file and
// shell helpers are the shared ones of tests/common/test_files.h.
#pragma once

#include "qf_flash.h"
#include "qf_pit.h"
#include "test_files.h"

#include <platform/plat_props.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

struct FixturePart {
    int id;
    const char *name;
    const char *file_name;
    int kind;
    uint32_t first;
    uint32_t count;
};

// Sector map: GPT 0-33, PIT 34-49, the rest as below (none overlap).
static const FixturePart k_fixture_parts[] = {
    {1, "PARAM", "param.bin", 0, 2048, 8},
    {2, "BOTA", "", 0, 4096, 4096},
    {3, "STEADY", "steady.bin", 0, 8192, 22528},     // 11 MiB: the token copy fits
    {4, "MODEM", "modem.bin", 0, 30720, 2048},        // no checks
    {5, "VENDOR_BOOT", "vendor_boot.img", 0, 32768, 2048},
    {6, "LDFW", "ldfw.img", 0, 34816, 512},           // staged in BOTA
    {7, "CACHE", "cache.img", 5, 35328, 2048},        // sparse
    {8, "EFS", "efs.img", 0, 37376, 2048},            // file-system class, raw
    {9, "MISC", "misc.bin", 0, 39424, 64},
    {10, "TQV_CP", "cp.bin", 0, 40960, 64000},       // over 30 MiB: gathered whole
    {11, "SMALL", "small.bin", 0, 104960, 8},        // 4 KiB, no checks
};

#define FIXTURE_EMMC_BYTES (80u << 20)
#define FIXTURE_PARAM_OFFSET 256

using test_files::read_file;
using test_files::sh;
using test_files::write_file;

inline std::vector<unsigned char> fixture_random(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (unsigned char)(x >> 16);
    }
    return v;
}

class EmmcFixture : public ::testing::Test {
protected:
    std::string root_;
    std::string emmc_;
    std::vector<unsigned char> before_;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qf_emmc_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        setenv("AIRFLASH_ROOT", root_.c_str(), 1);
        ASSERT_EQ(0, sh("mkdir -p '" + root_ + "/dev/block'"));
        emmc_ = root_ + "/dev/block/mmcblk0";
        ASSERT_EQ(0, sh("head -c " + std::to_string(FIXTURE_EMMC_BYTES) +
                                 " /dev/urandom > '" + emmc_ + "'"));
        std::string cmd = "sgdisk -o";
        int n = 1;
        for (const auto &p : k_fixture_parts) {
            if (strcmp(p.name, "PARAM") && strcmp(p.name, "BOTA") && strcmp(p.name, "STEADY"))
                continue;
            cmd += " -n " + std::to_string(n) + ":" + std::to_string(p.first) + ":" +
                   std::to_string(p.first + p.count - 1) + " -c " + std::to_string(n) + ":" +
                   p.name;
            n++;
        }
        ASSERT_EQ(0, sh(cmd + " '" + emmc_ + "' >/dev/null"));
        write_pit();
        // The parameter word starts at 0.
        unsigned char zero[4] = {0};
        write_emmc(2048ull * 512 + FIXTURE_PARAM_OFFSET, zero, sizeof(zero));
        plat_prop_set("ro.boot.qf.param.offset", std::to_string(FIXTURE_PARAM_OFFSET).c_str());
        plat_prop_set("ro.boot.commercial_bit", "1");
        plat_prop_set("ro.boot.rp", "");
        plat_prop_set("ro.boot.zv.status", "");
        plat_prop_set("ro.boot.device_lock", "");
        ASSERT_EQ(0, qf_pit_init());
        qf_flash_reset();
        before_ = read_emmc(0, FIXTURE_EMMC_BYTES);
    }

    void TearDown() override
    {
        qf_flash_reset();
        sh("rm -rf '" + root_ + "'");
        unsetenv("AIRFLASH_ROOT");
    }

    // The signature service's node and a key pair: the public key in the watch, the
    // private one at key() for tools/qdrvx-sign.
    void enable_signatures()
    {
        ASSERT_EQ(0, sh("mkdir -p '" + root_ + "/vendor/etc' && truncate -s " +
                                 std::to_string(0x3C00000) + " '" + root_ + "/dev/qdrvx'"));
        ASSERT_EQ(0, sh("openssl genrsa -out '" + key() + "' 2048 2>/dev/null && "
                                 "openssl rsa -in '" + key() + "' -pubout -out '" + root_ +
                                 "/vendor/etc/qdrvx_pubkey.pem' 2>/dev/null"));
    }

    std::string key() const { return root_ + "/qdrvx.key"; }

    void write_pit()
    {
        std::vector<unsigned char> t(PIT_TABLE_SIZE, 0);
        pit_header h = {};
        h.magic = PIT_MAGIC;
        h.count = sizeof(k_fixture_parts) / sizeof(k_fixture_parts[0]);
        memcpy(t.data(), &h, sizeof(h));
        size_t i = 0;
        for (const auto &p : k_fixture_parts) {
            pit_entry e = {};
            e.identifier = p.id;
            e.image_kind = p.kind;
            e.first_sector = p.first;
            e.sector_count = p.count;
            strncpy(e.name, p.name, sizeof(e.name) - 1);
            strncpy(e.file_name, p.file_name, sizeof(e.file_name) - 1);
            memcpy(t.data() + PIT_HEADER_SIZE + i++ * PIT_ENTRY_SIZE, &e, sizeof(e));
        }
        write_emmc(PIT_SECTOR * 512ull, t.data(), t.size());
    }

    static const FixturePart &part(const char *name)
    {
        for (const auto &p : k_fixture_parts)
            if (strcmp(p.name, name) == 0)
                return p;
        abort();
    }

    std::vector<unsigned char> read_emmc(uint64_t off, size_t n) const
    {
        std::vector<unsigned char> v(n);
        FILE *f = fopen(emmc_.c_str(), "rb");
        EXPECT_NE(nullptr, f);
        if (f == nullptr)
            return v;
        fseeko(f, (off_t)off, SEEK_SET);
        EXPECT_EQ(n, fread(v.data(), 1, n, f));
        fclose(f);
        return v;
    }

    void write_emmc(uint64_t off, const unsigned char *data, size_t n) const
    {
        FILE *f = fopen(emmc_.c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        fseeko(f, (off_t)off, SEEK_SET);
        ASSERT_EQ(n, fwrite(data, 1, n, f));
        fclose(f);
    }

    unsigned char param_byte(int id) const
    {
        return read_emmc(2048ull * 512 + FIXTURE_PARAM_OFFSET + id / 8, 1)[0];
    }

    // The partition holds `image` followed by zeros; every byte outside the named
    // ranges (the partition and those in `also`) is as it was before the test.
    void expect_only(const char *name, const std::vector<unsigned char> &image,
                     std::vector<std::pair<uint64_t, uint64_t>> also = {}) const
    {
        const FixturePart &p = part(name);
        uint64_t start = p.first * 512ull, size = p.count * 512ull;
        auto now = read_emmc(0, FIXTURE_EMMC_BYTES);
        ASSERT_LE(image.size(), size);
        EXPECT_TRUE(image.empty() || memcmp(now.data() + start, image.data(), image.size()) == 0)
            << name;
        size_t nonzero = 0;
        for (uint64_t i = start + image.size(); i < start + size; i++)
            nonzero += now[i] != 0;
        EXPECT_EQ(0u, nonzero) << name << ": bytes after the image";
        also.push_back({start, size});
        EXPECT_EQ(0u, changed_outside(now, also)) << "bytes changed outside " << name;
    }

    // Bytes that differ from the eMMC before the test, outside the ranges {start, size}
    // and the parameter word.
    size_t changed_outside(const std::vector<unsigned char> &now,
                           std::vector<std::pair<uint64_t, uint64_t>> ranges) const
    {
        ranges.push_back({2048ull * 512 + FIXTURE_PARAM_OFFSET, 4});
        std::sort(ranges.begin(), ranges.end());
        size_t changed = 0;
        uint64_t at = 0;
        auto count = [&](uint64_t from, uint64_t to) {
            if (from < to && memcmp(now.data() + from, before_.data() + from, to - from) != 0)
                for (uint64_t i = from; i < to; i++)
                    changed += now[i] != before_[i];
        };
        for (const auto &r : ranges) {
            count(at, std::min<uint64_t>(r.first, FIXTURE_EMMC_BYTES));
            at = std::max(at, r.first + r.second);
        }
        count(at, FIXTURE_EMMC_BYTES);
        return changed;
    }

    // No byte of the eMMC changed except the parameter word.
    void expect_untouched() const
    {
        EXPECT_EQ(0u, changed_outside(read_emmc(0, FIXTURE_EMMC_BYTES), {}));
    }
};
