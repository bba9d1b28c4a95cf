// Entry points, dispatcher, token status and install, and mode queries, end to end:
// tokens built and signed with openssl over the build's development CA, stored in an
// emulated steady partition behind the storage callback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <velmora2lite/zv_lite.h>

#include "zv_cmd.h"
#include "zv_entry.h"
#include "zv_fixture.h"
#include "zv_mode.h"
#include "zv_status.h"

using zvt::Bytes;

namespace {

const char kDid[] = "15ABCDEF01234511";     // production device (ends in "11")
const char kDevDid[] = "15ABCDEF01234567";  // development device
const std::string kSigned = "--cert srv_ds.der --key srv_ds.key ";

// The emulated steady partition: one record per area, and a failure to inject.
struct Steady {
    unsigned char token[ZV_TOKEN_AREA_SIZE];
    unsigned char install_record[32];
    unsigned char priority[25];
    unsigned char marker[3];
    int fail_op;
    int fail_value;
    int ops[16];
    int nops;
};
Steady g_steady;

int steady_io(int op, unsigned char *buf)
{
    if (g_steady.nops < 16)
        g_steady.ops[g_steady.nops++] = op;
    if (op == g_steady.fail_op)
        return g_steady.fail_value;
    struct {
        unsigned char *area;
        size_t size;
    } areas[] = {{g_steady.token, sizeof g_steady.token},
                 {g_steady.install_record, sizeof g_steady.install_record},
                 {g_steady.priority, sizeof g_steady.priority},
                 {g_steady.marker, sizeof g_steady.marker}};
    if (op < 1 || op > 8)
        return -1;
    auto &a = areas[(op - 1) / 2];
    if (op % 2 == 1)
        memcpy(buf, a.area, a.size);
    else
        memcpy(a.area, buf, a.size);
    return 0;
}

struct Lite : ::testing::Test {
    void SetUp() override
    {
        if (!ZV_DEV_ANCHOR)
            GTEST_SKIP() << "built with a deployment anchor: no development CA to issue from";
        ASSERT_FALSE(zvt::pki_dir().empty());
        memset(&g_steady, 0, sizeof g_steady);
        memset(g_steady.token, 0xAA, sizeof g_steady.token);
    }
    static Bytes token(const std::string &args)
    {
        Bytes t = zvt::make_token(kSigned + "--did " + kDid + " --did " + kDevDid + " " + args);
        EXPECT_FALSE(t.empty());
        return t;
    }
    static void store(const Bytes &image)
    {
        Bytes area = zvt::token_area(image);
        memcpy(g_steady.token, area.data(), area.size());
    }
};

TEST_F(Lite, InstalledTokenAnswersEachModeItLists)
{
    Bytes image = token("--type RWS");  // modes 0, 3, 10
    ASSERT_EQ(0, zv_lite_install_token(image.data(), (int)image.size(), kDid, steady_io));
    // The whole area: the image, then zero bytes where 0xAA stood.
    EXPECT_EQ(0, memcmp(g_steady.token, zvt::token_area(image).data(), ZV_TOKEN_AREA_SIZE));

    for (int mode : {ZV_MODE_ENG, ZV_MODE_CUST, ZV_MODE_FAC})
        EXPECT_EQ(0, zv_lite_get_status(mode, kDid, steady_io)) << mode;
    EXPECT_EQ(ZV_ERR_MODE_NOT_IN_TOKEN, zv_lite_get_status(5, kDid, steady_io));

    store(token("--type RWS --modes 2"));  // modes 0, 3
    EXPECT_EQ(0, zv_lite_get_status(ZV_MODE_CUST, kDid, steady_io));
    EXPECT_EQ(ZV_ERR_MODE_NOT_IN_TOKEN, zv_lite_get_status(ZV_MODE_FAC, kDid, steady_io));
}

TEST_F(Lite, InstallRefusalsLeaveTheStoredTokenAlone)
{
    const struct {
        const char *what;
        Bytes image;
        int code;
    } cases[] = {
        {"keeping-item type RMA", token("--type RMA"), ZV_ERR_INSTALL_LITE_TYPE},
        {"keeping-item type RSD", token("--type RSD"), ZV_ERR_INSTALL_LITE_TYPE},
        {"type RJS", token("--type RJS"), ZV_ERR_INSTALL_LITE_TYPE},
        {"other device", zvt::make_token(kSigned + "--type RSS --did 15ABCDEF0123456X"), ZV_CODE(0x22, 0x10)},
        {"not a token", Bytes(64, 0x41), ZV_CODE(0x2D, 0x10)},
        {"image past the token area", Bytes(ZV_TOKEN_AREA_SIZE + 1, 0), ZV_CODE(0xEB, 0x10)},
    };
    for (const auto &c : cases) {
        memset(g_steady.token, 0xAA, sizeof g_steady.token);
        EXPECT_EQ(c.code, zv_lite_install_token(c.image.data(), (int)c.image.size(), kDid, steady_io)) << c.what;
        EXPECT_EQ(0xAA, g_steady.token[0]) << c.what;
    }
    Bytes rss = token("--type RSS");
    EXPECT_EQ(0, zv_lite_install_token(rss.data(), (int)rss.size(), kDid, steady_io));
    EXPECT_EQ(ZV_CODE(0xEB, 1), zv_lite_install_token(nullptr, 1, kDid, steady_io));
    EXPECT_EQ(ZV_CODE(0xEB, 2), zv_lite_install_token(rss.data(), 1, nullptr, steady_io));
    EXPECT_EQ(ZV_CODE(0xEB, 3), zv_lite_install_token(rss.data(), 1, kDid, nullptr));
    EXPECT_EQ(ZV_CODE(0xEA, 1), zv_lite_get_status(0, kDid, nullptr));
    EXPECT_EQ(ZV_CODE(0xEA, 4), zv_lite_get_status(0, nullptr, steady_io));
}

TEST_F(Lite, StorageFailuresPassThroughUnchanged)
{
    store(token("--type RWS"));
    g_steady.fail_op = ZV_IO_READ_TOKEN;
    g_steady.fail_value = 0x5A5A;
    EXPECT_EQ(0x5A5A, zv_lite_get_status(0, kDid, steady_io));
    g_steady.fail_op = ZV_IO_WRITE_TOKEN;
    Bytes image = token("--type RWS");
    EXPECT_EQ(0x5A5A, zv_lite_install_token(image.data(), (int)image.size(), kDid, steady_io));
}

// ---- dispatcher and mode queries through zv_lite_entry ----------------------------

struct Entry : Lite {
    zv_request_payload_t *req = (zv_request_payload_t *)calloc(1, sizeof(zv_request_payload_t));
    zv_response_payload_t *resp = (zv_response_payload_t *)calloc(1, sizeof(zv_response_payload_t));
    void TearDown() override
    {
        free(req);
        free(resp);
    }
    // A request of command n over `image` for device `did`, with the lite flags.
    void prepare(uint32_t code, const Bytes &image, const char *did = kDid)
    {
        memset(req, 0, sizeof *req);
        memset(resp, 0, sizeof *resp);
        req->version = 1;
        req->code = code;
        req->header_flags[ZV_FLAGS_A] = ZV_REQ_VERSION_CHECK;
        req->header_flags[ZV_FLAGS_B] = ZV_REQ_LITE_CALLER;
        memcpy(req->caller.did, did, 16);
        if (!image.empty()) {
            Bytes area = zvt::token_area(image);
            memcpy(req->token, area.data(), area.size());
            req->payload_flags[ZV_FLAGS_A] |= ZV_REQ_TOKEN_GIVEN;
        }
    }
    uint32_t run()
    {
        EXPECT_EQ(0, zv_lite_entry(req, nullptr, resp));
        return resp->status;
    }
    std::string message() const
    {
        if ((resp->flags2 & ZV_RESP2_MESSAGE) == 0)
            return "<none>";
        return std::string(resp->message, resp->message_length);
    }
};

TEST_F(Entry, DispatcherChecksCallerDeviceAndToken)
{
    Bytes good = token("--type RWS");
    Bytes zero;
    zero.assign(64, 0);
    const struct {
        const char *what;
        uint32_t code;
        const Bytes *image;
        const char *did;
        bool no_version;
        uint32_t status;
    } cases[] = {
        {"code without bit 14 or 15", 0x0001, &good, kDid, false, (uint32_t)ZV_ERR_CMD_INCORRECT},
        {"version flag missing", 0xC001, &good, "3500000000000000", true, (uint32_t)ZV_ERR_CMD_NO_VERSION},
        {"device id 35...", 0xC001, &good, "35ABCDEF01234511", false, (uint32_t)ZV_ERR_CMD_UNKNOWN_DID},
        {"device id all zero", 0xC001, &good, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", false, (uint32_t)ZV_ERR_CMD_DID_ZERO},
        {"family 25 accepted", 0xC001, &good, "25ABCDEF01234511", false, 0},
        {"needs a token, none given", 0xC003, nullptr, kDid, false, (uint32_t)ZV_ERR_CMD_NO_TOKEN},
        {"is installed", 0xC003, &good, kDid, false, 0},
        {"command 8, no token in the area", 0xC008, &zero, kDid, false, (uint32_t)ZV_CODE(0x2D, 0x10)},
        {"command 8, valid token", 0xC008, &good, kDid, false, (uint32_t)ZV_ERR_CMD_REJECTED},
        {"command 22, valid token", 0xC016, &good, kDid, false, (uint32_t)ZV_ERR_CMD_REJECTED},
        {"command 37", 0xC025, &good, kDid, false, (uint32_t)ZV_ERR_CMD_REJECTED},
        {"command 38", 0xC026, &good, kDid, false, (uint32_t)ZV_ERR_CMD_REJECTED},
        {"usage count", 0xC010, nullptr, kDid, false, ZV_USAGE_COUNT},
        {"usage count, version flag missing", 0xC010, nullptr, kDid, true, (uint32_t)ZV_ERR_CMD_NO_VERSION},
    };
    for (const auto &c : cases) {
        prepare(c.code, c.image ? *c.image : Bytes(), c.did);
        if (c.image == &zero)
            req->payload_flags[ZV_FLAGS_A] |= ZV_REQ_TOKEN_GIVEN;
        if (c.no_version)
            req->header_flags[ZV_FLAGS_A] = 0;
        EXPECT_EQ(c.status, run()) << c.what;
    }
}

TEST_F(Entry, InstallCommandRulesAndCoreSkip)
{
    Bytes rma = token("--type RMA");
    prepare(0xC002, rma);
    EXPECT_EQ((uint32_t)ZV_ERR_INSTALL_NO_KEEPING, run());

    // Result flag 0x100 from the request: nothing installed, success.
    prepare(0xC002, rma);
    req->header_flags[ZV_FLAGS_RESULT] = ZV_RES_NO_CORE_INIT;
    EXPECT_EQ(0u, run());
    EXPECT_EQ(0u, resp->flags & ZV_RES_TOKEN_INSTALLED);

    prepare(0xC002, token("--type RSS"));
    req->header_flags[ZV_FLAGS_A] |= ZV_REQ_LITE_INSTALL;
    EXPECT_EQ(0u, run());
    EXPECT_NE(0u, resp->flags & ZV_RES_TOKEN_INSTALLED);

    prepare(0xC002, token("--type RSS --kvtz 1"));
    req->header_flags[ZV_FLAGS_A] |= ZV_REQ_LITE_INSTALL;
    EXPECT_EQ(0u, run());
    EXPECT_EQ(0u, resp->flags & ZV_RES_TOKEN_INSTALLED);
}

TEST_F(Entry, ModeListAnswersByDeviceAndVerification)
{
    Bytes image = token("--type RWS");
    prepare(0xC014, image);
    EXPECT_EQ(0u, run());
    EXPECT_EQ("OK,TOK,0_3_10", message());

    prepare(0xC014, image, kDevDid);
    EXPECT_EQ(0u, run());
    EXPECT_EQ("OK,DEV", message());  // the token's first device is kDid

    // A failed verification is tolerated and answered from it.
    Bytes broken = image;
    broken[broken.size() - 1] ^= 1;
    prepare(0xC014, broken);
    EXPECT_EQ(0u, run());
    EXPECT_EQ("NOK,NO_TOKEN", message());

    prepare(0xC014, token("--type RWS --modes 0"));
    EXPECT_EQ(0u, run());
    EXPECT_EQ("OK,TOK,", message());

    prepare(0xC015, image);
    EXPECT_EQ(0u, run());
    EXPECT_NE(0u, resp->flags & ZV_RES_BITMAP_OUT);
    uint64_t word0;  // the response is packed: copy the word out
    memcpy(&word0, &resp->mode_bitmap[0], sizeof word0);
    EXPECT_EQ((1ull << 0) | (1ull << 3) | (1ull << 10), word0);
}

// A server certificate with a UID in its subject, issued by the development CA.
Bytes uid_cert(const std::string &name, const std::string &uid)
{
    std::string d = zvt::work_dir();
    std::string ca = std::string(ZV_DEV_DIR) + "/ca";
    std::string cmd = "cd '" + d + "' && openssl req -newkey rsa:2048 -nodes -keyout " + name +
                      ".key -subj '/CN=Velmora/UID=" + uid + "' -out " + name + ".csr 2>/dev/null && " +
                      "echo keyUsage=critical,digitalSignature > " + name + ".ext && " +
                      "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                      ".key -CAserial " + name + ".srl -CAcreateserial -days 3650 -extfile " + name + ".ext -outform DER -out " +
                      name + ".der 2>/dev/null";
    EXPECT_EQ(0, zvt::run(cmd));
    return zvt::read_file(d + "/" + name + ".der");
}

TEST_F(Entry, InformationLineNamesTheIssuingSide)
{
    uid_cert("fac", "srv:1:10F");
    uid_cert("dev", "srv:1:2");
    const std::string d = zvt::work_dir() + "/";
    const std::string rest = " --did " + std::string(kDid) + " --type RWS --entries 0,3";
    Bytes fac = zvt::make_token("--cert " + d + "fac.der --key " + d + "fac.key" + rest);
    prepare(0xC023, fac);
    EXPECT_EQ(0u, run());
    // Mode 10 has no mode database entry: index 0.
    std::string tail = ",QT-5100,SINGLE-ID-SIGNED-FIELD,20240101,20301231,20301231,F,0:999999_3:999999_0:999999";
    std::string got = message();
    ASSERT_GT(got.size(), 19u);
    EXPECT_EQ("01,TOKENID-01234567", got.substr(0, 19));
    EXPECT_EQ(tail, got.substr(19));

    // A priority record of this token moves the effective date.
    Bytes devt = zvt::make_token("--cert " + d + "dev.der --key " + d + "dev.key" + rest);
    prepare(0xC023, devt);
    req->header_flags[ZV_FLAGS_B] |= ZV_REQ_PRIORITY_GIVEN;
    memcpy(req->priority_time.date, "20250601", 8);
    memcpy(req->priority_time.token_id, "TOKENID-01234567", 16);  // the builder's default id
    EXPECT_EQ(0u, run());
    EXPECT_NE(std::string::npos, message().find(",20301231,20250601,D,")) << message();

    // The fixture certificate has no UID: the line fails at the issuing side.
    prepare(0xC023, token("--type RWS"));
    EXPECT_EQ((uint32_t)ZV_CODE(0xE2, 0x11), run());
    EXPECT_EQ("<none>", message());
}

// Command 11 hands its request message and the keeping item with the new nonce back.
TEST_F(Entry, LegacyTokenRequestReachesTheResponse)
{
    prepare(0xC00B, Bytes());
    memcpy(req->caller.model_name, "QT-5100", 7);
    memcpy(req->caller.single_id, "single", 6);
    memcpy(req->caller.otp, "123456", 6);
    memcpy(req->caller.date, "20301231", 8);
    req->caller.mode_count = 2;
    req->caller.modes[0] = 3;
    req->caller.modes[1] = 10;
    EXPECT_EQ(0u, run());
    ASSERT_TRUE(resp->flags2 & ZV_RESP2_MESSAGE);
    uint32_t length = resp->message_length;  // read by copy: the record is packed
    EXPECT_EQ(229u + 7 + 6 + 8, length);
    // Both requested modes, in order, as heads of their own.
    EXPECT_EQ(0, memcmp(resp->message + 205 + 7 + 6, "\x03\0\0\0\x0a\0\0\0", 8));
    EXPECT_EQ(0, memcmp(resp->message, "ENGREQ0002", 10));
    ASSERT_TRUE(resp->flags & ZV_RES_KEEPING_OUT);
    EXPECT_EQ(0, memcmp(resp->message + 157 + 7 + 6 + 4, resp->keeping_item.nonce, 32));
    EXPECT_EQ(0, memcmp(resp->keeping_item.otp, "123456", 6));
    EXPECT_EQ(0, memcmp(resp->keeping_item.expiry, "20301231", 8));
}

// ---- mode list and bitmap limits on a made-up token record -------------------------

struct Record : ::testing::Test {
    zv_context_t *ctx = (zv_context_t *)calloc(1, sizeof(zv_context_t));
    zv_token_record_t *rec = (zv_token_record_t *)calloc(1, sizeof(zv_token_record_t));
    void SetUp() override
    {
        memcpy(ctx->caller.did, kDid, 16);
        memcpy(rec->devices[0].did, kDid, 16);
        ctx->token_record = rec;
    }
    void TearDown() override
    {
        free(ctx);
        free(rec);
    }
    void modes(std::initializer_list<uint16_t> ids)
    {
        rec->num_of_modes = 0;
        for (uint16_t id : ids)
            rec->modes[rec->num_of_modes++] = id;
    }
    std::string only_mode(int *ret)
    {
        char buf[ZV_MODE_LIST_SIZE] = {};
        uint32_t length = 0;
        *ret = zv_token_get_only_mode(ctx, buf, &length);
        return std::string(buf, length);
    }
};

TEST_F(Record, ModeListBounds)
{
    int ret = 0;
    modes({0, 0xFF0F, 7});
    EXPECT_EQ("0_65295_7", only_mode(&ret));
    EXPECT_EQ(0, ret);

    rec->num_of_modes = 128;
    for (int i = 0; i < 128; i++)
        rec->modes[i] = (uint16_t)(100 + i);
    EXPECT_EQ(511u, only_mode(&ret).size());  // fills the buffer but its terminator
    EXPECT_EQ(0, ret);
    rec->modes[127] = 1000;
    only_mode(&ret);
    EXPECT_EQ(ZV_CODE(0x4D, 0x14), ret);

    rec->num_of_modes = 129;
    only_mode(&ret);
    EXPECT_EQ(ZV_CODE(0x4D, 0x11), ret);

    modes({0});
    memcpy(rec->devices[0].did, kDevDid, 16);  // verified by a later device entry
    only_mode(&ret);
    EXPECT_EQ(ZV_CODE(0x4D, 0x12), ret);
}

TEST_F(Record, BitmapAndFactoryTestNames)
{
    modes({0, 255});
    EXPECT_EQ(0, zv_token_get_mode_information_for_bit(ctx));
    EXPECT_EQ(1ull, ctx->mode_bitmap[0]);
    EXPECT_EQ(1ull << 63, ctx->mode_bitmap[3]);
    modes({256});
    EXPECT_EQ(ZV_CODE(0x3C, 0x13), zv_token_get_mode_information_for_bit(ctx));

    const uint16_t types[] = {0, 1, 2, 3, 4, 5};
    modes({0, 1, 2, 3, 4, 5});
    for (int i = 0; i < 6; i++) {
        rec->mode_entries[i].mode_type = types[i];
        snprintf(rec->mode_entries[i].name, sizeof rec->mode_entries[i].name, "M%d", i);
    }
    EXPECT_EQ(0, zv_ft_token_mode(ctx));
    EXPECT_EQ("M0,M2,M3,M4", std::string(ctx->message, ctx->message_length));

    memset(ctx->message, 0, 16);
    ctx->flags[ZV_FLAGS_RESULT] = 0;
    ctx->message_length = 0;
    modes({1});
    EXPECT_EQ(0, zv_ft_token_mode(ctx));
    EXPECT_EQ(0u, ctx->flags[ZV_FLAGS_RESULT] & ZV_RES_MESSAGE_OUT);
}

TEST(Status, DevelopmentDeviceByTheLastTwoCharacters)
{
    const struct {
        const char *tail;
        bool dev;
    } cases[] = {{"11", false}, {"12", true}, {"01", true}, {"1a", true}};
    for (const auto &c : cases) {
        zv_context_t *ctx = (zv_context_t *)calloc(1, sizeof(zv_context_t));
        memcpy(ctx->caller.did, "15ABCDEF012345", 14);
        memcpy(ctx->caller.did + 14, c.tail, 2);
        EXPECT_EQ(0, zv_token_is_dev_device(ctx));
        EXPECT_EQ(c.dev, (ctx->flags[ZV_FLAGS_RESULT] & ZV_RES_DEV_DEVICE) != 0) << c.tail;
        free(ctx);
    }
}

TEST(Status, FactoryCertificateByTheThirdUidField)
{
    const struct {
        const char *uid;
        int code;
    } cases[] = {{"srv:1:10F", ZV_FROM_FAC}, {"srv:1:10", ZV_FROM_FAC}, {"srv:1:1", 0},
                 {"srv:1", 0},            {"srv:1:20", 0}};
    int i = 0;
    for (const auto &c : cases) {
        Bytes der = uid_cert("fac" + std::to_string(i++), c.uid);
        EXPECT_EQ(c.code, zv_token_is_from_fac(der.data(), der.size())) << c.uid;
    }
}


// ---- text commands: storage around the run and the reply framing -------------------

struct Qte : Lite {
    char out[ZV_LITE_REPLY_MAX];
    int out_len = -1;
    int run(const std::string &cmd, int len = -2)
    {
        memset(out, 0x55, sizeof out);
        out_len = -1;
        return zv_lite_qte_command(cmd.data(), len == -2 ? (int)cmd.size() : len, "QT-5100", kDid, out,
                                   &out_len, steady_io);
    }
    std::string reply() const { return out_len < 0 ? "<none>" : std::string(out, (size_t)out_len); }
};

const char kTail[] = "\r\n\r\nOK\r\n";

TEST_F(Qte, EveryReplyEchoesTheLineAndEndsWithTheTail)
{
    for (const char *cmd : {"1,3,1", "1,1,0", "0,1,01:x:", "7,7,7"}) {
        ASSERT_EQ(0, run(cmd)) << cmd;
        std::string r = reply();
        std::string head = std::string("AT+VELMORAS=") + cmd + "\r\n+VELMORAS:" + cmd[0] + ",";
        EXPECT_EQ(head, r.substr(0, head.size())) << r;
        ASSERT_GE(r.size(), 8u);
        EXPECT_EQ(kTail, r.substr(r.size() - 8)) << r;
        EXPECT_EQ('\0', out[out_len]);
    }
}

TEST_F(Qte, LibraryFailuresGiveTheShortNgReply)
{
    // The failing op's own value in the code.
    store(token("--type RWS"));
    g_steady.fail_op = ZV_IO_READ_TOKEN;
    g_steady.fail_value = 0x1234;
    ASSERT_EQ(0, run("9,0"));
    EXPECT_EQ("AT+VELMORAS=9,0\r\n+VELMORAS:9,NG,00001234\r\n\r\nOK\r\n", reply());
    EXPECT_EQ(3 + 45, out_len);

    ASSERT_EQ(0, run("", -1));
    EXPECT_EQ("AT+VELMORAS=\r\n+VELMORAS:U,NG,F0E90010\r\n\r\nOK\r\n", reply());

    EXPECT_EQ(ZV_CODE(0xE9, 4), zv_lite_qte_command("1,3,1", 5, "M", kDid, nullptr, &out_len, steady_io));
    ASSERT_EQ(0, zv_lite_qte_command("1,3,1", 5, "M", kDid, out, &out_len, nullptr));
    EXPECT_EQ("AT+VELMORAS=1,3,1\r\n+VELMORAS:1,NG,F0E90006\r\n\r\nOK\r\n", reply());
}

TEST_F(Qte, RepliesStayInsideTheReplyBuffer)
{
    // The longest NG reply that fits, then one byte more: not written at all.
    std::string fits(ZV_LITE_REPLY_MAX - 46, 'x');
    ASSERT_EQ(0, run(fits));
    EXPECT_EQ(ZV_LITE_REPLY_MAX - 1, out_len);
    EXPECT_EQ('\0', out[ZV_LITE_REPLY_MAX - 1]);
    std::string longer(ZV_LITE_REPLY_MAX - 45, 'x');
    EXPECT_NE(0, run(longer));
    EXPECT_EQ(-1, out_len);
    EXPECT_EQ(0x55, (unsigned char)out[0]);
    std::string past(ZV_MESSAGE_MAX + 1, 'x');
    EXPECT_EQ(ZV_CODE(0xE9, 0x10), run(past));
}

TEST_F(Qte, DeleteWipesTheTokenAndMarksBeforeTheLibraryRuns)
{
    store(token("--type RWS"));
    ASSERT_EQ(0, run("0,0,3,0"));
    EXPECT_NE(std::string::npos, reply().find("+VELMORAS:0,")) << reply();
    EXPECT_TRUE(std::all_of(g_steady.token, g_steady.token + sizeof g_steady.token,
                            [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(0, memcmp(g_steady.marker, "DEL", 3));
    // The offline delete never reads the token; the online one reads the record first.
    EXPECT_EQ(ZV_IO_WRITE_TOKEN, g_steady.ops[0]);
    EXPECT_EQ(ZV_IO_WRITE_MARKER, g_steady.ops[1]);

    store(token("--type RWS"));
    memset(g_steady.marker, 0, 3);
    g_steady.nops = 0;
    ASSERT_EQ(0, run("0,0,01:x:"));
    const int want[] = {ZV_IO_READ_INSTALL_RECORD, ZV_IO_READ_TOKEN, ZV_IO_WRITE_TOKEN, ZV_IO_WRITE_MARKER};
    ASSERT_GE(g_steady.nops, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(want[i], g_steady.ops[i]) << i;
    EXPECT_EQ(0, memcmp(g_steady.marker, "DEL", 3));
}

TEST_F(Qte, PriorityCommandsReadTheRecordAndInstallNeedsNoRead)
{
    store(token("--type RWS"));
    run("1,2,0");
    ASSERT_GE(g_steady.nops, 2);
    EXPECT_EQ(ZV_IO_READ_TOKEN, g_steady.ops[0]);
    EXPECT_EQ(ZV_IO_READ_PRIORITY_TIME, g_steady.ops[1]);
    g_steady.nops = 0;
    run("0,2,01:x:");
    for (int i = 0; i < g_steady.nops; i++)
        EXPECT_EQ(0, g_steady.ops[i] % 2) << "an install reads nothing, op " << g_steady.ops[i];
}

}  // namespace
