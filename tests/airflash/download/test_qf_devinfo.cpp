// The security state read from boot properties, the device-information line and
// the 500-byte block.
#include "qf_devinfo.h"
#include "qf_sec.h"
#include "temp_root.h"

#include <platform/plat_props.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static void set_prop(const char *key, const char *value)
{
    plat_prop_set(key, value ? value : "");
}

TEST(QfSec, PropertyInterpretations)
{
    const struct { const char *value; int expect; } status[] = {
        {"0x0", 0}, {"0x1", 1}, {"0x12", 12}, {"5", 0}, {nullptr, -1},
    };
    for (const auto &c : status) {
        set_prop("ro.boot.zv.status", c.value);
        EXPECT_EQ(get_zv_status(), c.expect) << (c.value ? c.value : "absent");
    }
    const struct { const char *value; int expect; } lock[] = {
        {"lock", 1}, {"locked", 1}, {"unlocked", 0}, {nullptr, 0},
    };
    for (const auto &c : lock) {
        set_prop("ro.boot.device_lock", c.value);
        EXPECT_EQ(get_device_lock_state(), c.expect) << (c.value ? c.value : "absent");
    }
    const struct { const char *value; int expect; } tarq[] = {
        {"true", 1}, {"TRUE", 0}, {"true1", 0}, {nullptr, 0},
    };
    for (const auto &c : tarq) {
        set_prop("ro.boot.tarqblock", c.value);
        EXPECT_EQ(get_tarqblock_bit(), c.expect) << (c.value ? c.value : "absent");
    }
    const struct { const char *value; int expect; } rp[] = {
        {"ARP", -1}, {"2", 2}, {"arp", 0}, {nullptr, 0},
    };
    for (const auto &c : rp) {
        set_prop("ro.boot.rp", c.value);
        EXPECT_EQ(get_rp_version(), c.expect) << (c.value ? c.value : "absent");
    }
    set_prop("ro.boot.commercial_bit", "1");
    EXPECT_EQ(get_commercial_bit(), 1);
    set_prop("ro.boot.commercial_bit", nullptr);
    EXPECT_EQ(get_commercial_bit(), 0);
}

TEST(QfSec, RecordReportsAndKeepsDidWhenItDisappears)
{
    set_prop("ro.boot.zv.did", "15000000000000012345");
    set_prop("ro.boot.zv.model", "QW-7000-LONGER");
    set_prop("ro.boot.zv.status", "0x0");
    set_prop("ro.boot.rp", "ARP");
    testing::internal::CaptureStdout();
    qf_security_info();
    std::string out = testing::internal::GetCapturedStdout();
    const struct security_info *s = qf_get_security_info();
    EXPECT_STREQ(s->did, "1500000000000001");  // cut to 16
    EXPECT_STREQ(s->model, "QW-7000-LO");       // cut to 10
    EXPECT_EQ(s->zv_status, 0);
    EXPECT_EQ(s->rp_version, -1);
    EXPECT_NE(out.find("[ZV]DID: 1500000000000001\n"), std::string::npos);
    EXPECT_NE(out.find("[ZV]LOCK:"), std::string::npos);
    EXPECT_NE(out.find("[ZV]RP: -1\n"), std::string::npos);

    set_prop("ro.boot.zv.did", nullptr);
    set_prop("ro.boot.zv.status", nullptr);
    testing::internal::CaptureStdout();
    qf_security_info();
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(s->did, "1500000000000001");
    EXPECT_EQ(s->zv_status, -1);
    char did[17] = "untouched";
    EXPECT_EQ(get_zv_did(did), -1);
    EXPECT_STREQ(did, "untouched");
}

class QfDevinfo : public TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        set_prop("ro.product.model", "QW-7000X");
        set_prop("ro.sales_code", nullptr);
        set_prop("ro.boot.sales_code", "Q2BX");
        set_prop("ro.bootloader", "QWFW-01.02.03-EXTRA");
        set_prop("ro.boot.zv.did", "2500000000000009");
    }
};

TEST_F(QfDevinfo, LineCutsFieldsAndFallsBackForSales)
{
    write_node("/sys/class/zyn/mmc", "un", std::string("UN0123456789ABCDEFGHIJKL", 24));
    char out[256];
    testing::internal::CaptureStdout();
    EXPECT_EQ(make_dvif_string(out), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(out, "@#MODEL=QW-7000;UN=UN0123456789ABCDEFGH;SALES=Q2B;VER=QWFW-01.02.03;"
                      "DID=2500000000000009;@#\r\n");
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

TEST_F(QfDevinfo, MissingValuesLeaveFieldsEmpty)
{
    write_node("/sys/class/zyn/mmc", "un", std::string("AB\0CD", 5));
    set_prop("ro.boot.sales_code", nullptr);
    set_prop("ro.bootloader", nullptr);
    char out[256];
    testing::internal::CaptureStdout();
    make_dvif_string(out);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(out, "@#MODEL=QW-7000;UN=AB;SALES=;VER=;DID=2500000000000009;@#\r\n");
    EXPECT_NE(log.find("make_dvif_string: sales code get Failed\n"), std::string::npos);
    EXPECT_NE(log.find("make_dvif_string: version get Failed\n"), std::string::npos);
}

static uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

TEST_F(QfDevinfo, BlockLayout)
{
    write_node("/sys/block/mmcblk0/device", "cid", "150100454d5530303102123456789a00\n");
    set_prop("ro.product.model", "1234abcdef");
    unsigned char block[500];
    memset(block, 0, sizeof(block));
    ASSERT_EQ(qf_devinfo_read(block, sizeof(block)), 0);
    const uint32_t header[] = {0x12345678, 3, 0, 44, 40, 1, 84, 40, 3, 128, 12, 0, 32};
    for (size_t i = 0; i < sizeof(header) / sizeof(header[0]); i++)
        EXPECT_EQ(le32(block + 4 * i), header[i]) << "word " << i;
    EXPECT_EQ(std::string((char *)block + 52, 32), std::string("1234abc") + std::string(25, '\0'));
    EXPECT_EQ(le32(block + 84), 1u);
    EXPECT_EQ(le32(block + 88), 36u);
    EXPECT_EQ(std::string((char *)block + 92, 36), "150100454d553030" + std::string(20, '\0'));
    EXPECT_EQ(le32(block + 128), 3u);
    EXPECT_EQ(le32(block + 132), 4u);
    EXPECT_EQ(le32(block + 136), 1234u);
    for (size_t i = 140; i < sizeof(block); i++)
        ASSERT_EQ(block[i], 0) << i;
}

TEST_F(QfDevinfo, CarrierIdIsZeroForALetterAndBlockNeedsRoom)
{
    unsigned char block[500];
    memset(block, 0, sizeof(block));
    testing::internal::CaptureStdout();
    ASSERT_EQ(qf_devinfo_read(block, 141), 0);  // no cid node: the field stays zero
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("devinfo_get_uid: mmc cid get Failed\n"), std::string::npos);
    EXPECT_EQ(le32(block + 136), 0u);  // "QW-7000X" begins with a letter

    unsigned char small[500];
    memset(small, 0xEE, sizeof(small));
    testing::internal::CaptureStdout();
    EXPECT_EQ(qf_devinfo_read(small, 140), -1);
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("qf_devinfo_read: Buffer Overflow("), std::string::npos);
    for (unsigned char b : small)
        ASSERT_EQ(b, 0xEE);  // nothing written
}
