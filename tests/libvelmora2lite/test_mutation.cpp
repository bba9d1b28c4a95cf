// Mutation test of the container parser: thousands of random byte and
// 32-bit word patches of a valid signed token. Any result code is fine;
// under the sanitizer build a memory or UB report is not.
#include <android/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>

#include "zv_fixture.h"
#include "zv_token.h"

using zvt::Bytes;

namespace {

// Values that hit the bounds of the parser's checks.
const uint32_t kEdgeWords[] = {0,          1,          0xFFFFFFFF, 0x7FFFFFFF, 0x80000000,
                               0x11000,    0x11001,    0x10FFF,    0x10FF4,    0x10FFC,
                               0x10000,    0xFFFF,     500,        501,        128,
                               129,        2236,       8192,       8193,       69622};

void patch(Bytes &image, size_t image_len, std::mt19937 &rng)
{
    // Most patches land in the header and the blocks; a few anywhere in the area.
    size_t span = (rng() % 8 == 0) ? image.size() : image_len;
    size_t at = rng() % span;
    switch (rng() % 4) {
    case 0:
        image[at] = (unsigned char)rng();
        break;
    case 1:
        image[at] ^= (unsigned char)(1u << (rng() % 8));
        break;
    default: {
        uint32_t word = (rng() % 2) ? kEdgeWords[rng() % (sizeof kEdgeWords / sizeof kEdgeWords[0])]
                                    : (uint32_t)rng();
        if (rng() % 2 && at >= 14 && at < 2042)
            at = 14 + 4 * ((at - 14) / 4);  // an offset-table word
        for (size_t i = 0; i < 4 && at + i < image.size(); i++)
            image[at + i] = (unsigned char)(word >> (8 * i));
        break;
    }
    }
}

TEST(Mutation, RandomPatchesOfAValidTokenParseSafely)
{
    if (!ZV_DEV_ANCHOR)
        GTEST_SKIP() << "built with a deployment anchor";
    ASSERT_FALSE(zvt::pki_dir().empty());
    Bytes image = zvt::make_token("--cert srv_ds.der --key srv_ds.key --did 15ABCDEF01234567 "
                                  "--did 25ABCDEF01234567 --entries 0,3,9 --unknown");
    ASSERT_FALSE(image.empty());
    Bytes area = zvt::token_area(image);

    std::unique_ptr<zv_context_t> ctx(new zv_context_t());
    std::unique_ptr<zv_token_record_t> rec(new zv_token_record_t());
    memcpy(ctx->caller.did, "15ABCDEF01234567", 16);
    memcpy(ctx->token, area.data(), area.size());
    ASSERT_EQ(0, zv_token_verify_token(ctx.get(), rec.get(), &ctx->token_header));

    // Thousands of failures would each be logged; the log is not under test here.
    int priority = __android_log_get_minimum_priority();
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    std::mt19937 rng(20261231);
    int accepted = 0;
    for (int round = 0; round < 6000; round++) {
        Bytes mutated = area;
        int patches = 1 + (int)(rng() % 4);
        for (int i = 0; i < patches; i++)
            patch(mutated, image.size(), rng);
        memset(rec.get(), 0, sizeof *rec);
        memset(&ctx->token_header, 0, sizeof ctx->token_header);
        // The exact-size copy lets the sanitizer see any read past the image.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[mutated.size()]);
        memcpy(exact.get(), mutated.data(), mutated.size());
        int ret = zv_token_parse(exact.get(), (uint32_t)mutated.size(), rec.get(), &ctx->token_header);
        if (ret == 0 && round % 20 == 0) {
            // Also through verification, signature check included.
            memcpy(ctx->token, mutated.data(), mutated.size());
            memset(rec.get(), 0, sizeof *rec);
            ret = zv_token_verify_token(ctx.get(), rec.get(), &ctx->token_header);
        }
        accepted += ret == 0;
    }
    __android_log_set_minimum_priority(priority);
    // Patches behind the signed range (or identical bytes) may still verify.
    RecordProperty("accepted", accepted);
}

}  // namespace
