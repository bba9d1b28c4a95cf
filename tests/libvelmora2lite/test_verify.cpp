// Token verification end to end: tokens built and signed with openssl over
// the build's development CA, verified for a device id.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "zv_fixture.h"
#include "zv_token.h"

using zvt::Bytes;

namespace {

const char kDid[] = "15ABCDEF01234567";
const std::string kSigned = "--cert srv_ds.der --key srv_ds.key ";

struct Verify : ::testing::Test {
    zv_context_t *ctx = (zv_context_t *)calloc(1, sizeof(zv_context_t));
    zv_token_record_t *rec = (zv_token_record_t *)calloc(1, sizeof(zv_token_record_t));

    void SetUp() override
    {
        if (!ZV_DEV_ANCHOR)
            GTEST_SKIP() << "built with a deployment anchor: no development CA to issue from";
        ASSERT_FALSE(zvt::pki_dir().empty());
        memcpy(ctx->caller.did, kDid, 16);
    }
    void TearDown() override
    {
        free(ctx);
        free(rec);
    }
    int verify(const Bytes &image)
    {
        EXPECT_FALSE(image.empty());
        Bytes area = zvt::token_area(image);
        memcpy(ctx->token, area.data(), area.size());
        memset(rec, 0, sizeof *rec);
        return zv_token_verify_token(ctx, rec, &ctx->token_header);
    }
};

TEST_F(Verify, TokensOfTheFixturesVerifyAndEachFailureHasItsCode)
{
    const struct {
        const char *what;
        std::string args;
        int code;
    } cases[] = {
        {"digitalSignature only", kSigned, 0},
        {"with nonRepudiation", "--cert srv_nr.der --key srv_nr.key", 0},
        {"no key usage", "--cert srv_noku.der --key srv_noku.key", 0},
        {"4096-bit key", "--cert srv_big.der --key srv_big.key", 0},
        {"expired certificate", "--cert srv_expired.der --key srv_expired.key", 0},
        {"signature by another key", "--cert srv_ds.der --key srv_nr.key", ZV_CODE(0xE4, 0x15)},
        {"DigestInfo signature", kSigned + "--digestinfo", ZV_CODE(0xE4, 0x15)},
        {"foreign CA", "--cert srv_foreign.der --key srv_foreign.key", ZV_CODE(0xE3, 0x12)},
        {"wrong common name", "--cert srv_othercn.der --key srv_othercn.key", ZV_CODE(0xE3, 0x12)},
        {"keyEncipherment", "--cert srv_ke.der --key srv_ke.key", ZV_CODE(0xE3, 0x13)},
        {"other device", kSigned + "--did 15ABCDEF0123456X", ZV_CODE(0x22, 0x10)},
        {"no devices", kSigned + "--no-device-count", ZV_CODE(0x22, 0x10)},
    };
    for (const auto &c : cases) {
        ctx->flags[ZV_FLAGS_RESULT] = 0;
        int ret = verify(zvt::make_token(c.args));
        EXPECT_EQ(c.code, ret) << c.what << std::hex << " got 0x" << (unsigned)ret;
        bool signature_failed = (c.code >> 16 & 0xFF) == 0xE3 || (c.code >> 16 & 0xFF) == 0xE4;
        EXPECT_EQ(signature_failed, (ctx->flags[ZV_FLAGS_RESULT] & ZV_RES_TOKEN_UNUSABLE) != 0)
            << c.what;
    }
}

TEST_F(Verify, ErasedAreaMeansNoToken)
{
    EXPECT_EQ(ZV_CODE(0x2D, 0x10), verify(Bytes(0x11000, 0xFF)));
    EXPECT_TRUE(ctx->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_NO_TOKEN);

    ctx->flags[ZV_FLAGS_PROCESSING] = 0;
    Bytes image = zvt::make_token(kSigned);
    image[7] = '1';  // version "0012": a parse failure, but not "no token"
    EXPECT_EQ(ZV_CODE(0x2D, 0x12), verify(image));
    EXPECT_EQ(0u, ctx->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_NO_TOKEN);
}

TEST_F(Verify, SignedRangeCoversTheBlocksInFrontOfTheIntegrityBlock)
{
    Bytes image = zvt::make_token(kSigned);
    ASSERT_EQ(0, verify(image));
    const char field[] = "SINGLE-ID-SIGNED-FIELD";
    auto at = std::search(image.begin(), image.end(), field, field + strlen(field));
    ASSERT_NE(image.end(), at);
    (*(at + 3)) ^= 0x01;
    EXPECT_EQ(ZV_CODE(0xE4, 0x16), verify(image));

    // A mode database placed behind the integrity block is not signed.
    Bytes behind = zvt::make_token(kSigned + "--modb-after-inte --entries 5");
    ASSERT_EQ(0, verify(behind));
    const char name[] = "MODE-5-0";
    auto mode = std::search(behind.begin(), behind.end(), name, name + strlen(name));
    ASSERT_NE(behind.end(), mode);
    *mode = 'X';
    EXPECT_EQ(0, verify(behind));
    EXPECT_EQ('X', rec->mode_entries[5].name[0]);
}

TEST_F(Verify, DeviceBindingSkipsTheFamilyPrefixAndIgnoresCase)
{
    Bytes image = zvt::make_token(kSigned + "--did 15FFFF000000000A --did 25abcdef01234567");
    EXPECT_EQ(0, verify(image));
    memcpy(ctx->caller.did, "15FFFF000000000b", 16);
    EXPECT_EQ(ZV_CODE(0x22, 0x10), verify(image));
}

TEST_F(Verify, KvtzTokenSetsItsProcessingFlag)
{
    ASSERT_EQ(0, verify(zvt::make_token(kSigned + "--kvtz 1")));
    EXPECT_TRUE(ctx->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_KVTZ);
    ctx->flags[ZV_FLAGS_PROCESSING] = 0;
    ASSERT_EQ(0, verify(zvt::make_token(kSigned + "--kvtz 0")));
    EXPECT_EQ(0u, ctx->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_KVTZ);
}

TEST_F(Verify, DatesAreCheckedOnlyWhenTheCallerGivesOne)
{
    Bytes image = zvt::make_token(kSigned + "--expiry 20260315");
    EXPECT_EQ(0, verify(image));  // no date given: an old expiry is never looked at

    ctx->flags[ZV_FLAGS_A] = ZV_REQ_DATE_GIVEN;
    EXPECT_EQ(ZV_CODE(0x23, 0x10), verify(image));  // no current date in the request

    memcpy(ctx->caller.date, "20260315", 8);
    EXPECT_EQ(0, verify(image));  // equal passes
    memcpy(ctx->caller.date, "20260316", 8);
    ctx->flags[ZV_FLAGS_RESULT] = 0;
    EXPECT_EQ(ZV_CODE(0x23, 0x11), verify(image));
    EXPECT_EQ(ZV_RES_TOKEN_UNUSABLE | ZV_RES_OUT_OF_DATE, ctx->flags[ZV_FLAGS_RESULT]);

    // A priority time of this token with an earlier date fails; of another token it is ignored.
    memcpy(ctx->caller.date, "20260301", 8);
    ctx->flags[ZV_FLAGS_B] = ZV_REQ_PRIORITY_GIVEN;
    memcpy(ctx->priority_time.date, "20260228", 8);
    memcpy(ctx->priority_time.token_id, rec->token_id, 16);
    EXPECT_EQ(ZV_CODE(0x23, 0x11), verify(image));
    ctx->priority_time.token_id[0] ^= 1;
    EXPECT_EQ(0, verify(image));
}

TEST_F(Verify, NullArgumentsAndExpirationEdges)
{
    EXPECT_EQ(ZV_CODE(0xF6, 1), zv_token_verify_token(nullptr, rec, &ctx->token_header));
    EXPECT_EQ(ZV_CODE(0xF6, 3), zv_token_verify_token(ctx, rec, nullptr));
    EXPECT_EQ(ZV_CODE(0x23, 2), zv_token_check_expiration("20260101", nullptr));
    EXPECT_EQ(0, zv_token_check_expiration("20260101", "20260101"));
    EXPECT_EQ(ZV_CODE(0x23, 0x11), zv_token_check_expiration("20251231", "20260101"));
    EXPECT_EQ(ZV_CODE(0x23, 0x10), zv_token_check_expiration("\0\0\0\0\0\0\0\0", "20260101"));
}

}  // namespace
