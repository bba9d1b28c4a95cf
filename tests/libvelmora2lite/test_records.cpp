// Request -> context -> response conversions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "zv_records.h"
#include "zv_util.h"

namespace {

struct Records : ::testing::Test {
    zv_request_payload_t *request = (zv_request_payload_t *)calloc(1, sizeof *request);
    zv_context_t *context = (zv_context_t *)calloc(1, sizeof *context);
    zv_response_payload_t *response = (zv_response_payload_t *)calloc(1, sizeof *response);

    void SetUp() override
    {
        request->version = 1;
        request->code = ZV_CMD_GET_STATUS;
    }
    void TearDown() override
    {
        free(request);
        zv_release(context->token_record, sizeof *context->token_record);
        free(context);
        free(response);
    }
    void set_message(const char *text, uint32_t length)
    {
        memcpy(request->message, text, strlen(text));
        request->message_length = length;
        request->payload_flags[ZV_FLAGS_A] |= ZV_REQ_MESSAGE_GIVEN;
    }
};

TEST_F(Records, MessageLengthMustBeWithinTheField)
{
    set_message("9,0", 0);
    EXPECT_EQ(ZV_CODE(0x05, 0x11), zv_context_make_request(request, context));
    EXPECT_EQ(0u, context->message_length);

    memset(request->message, 'm', ZV_MESSAGE_MAX);
    request->message_length = ZV_MESSAGE_MAX;
    ASSERT_EQ(0, zv_context_make_request(request, context));
    EXPECT_EQ((uint32_t)ZV_MESSAGE_MAX, context->message_length);
    EXPECT_EQ('m', context->message[ZV_MESSAGE_MAX - 1]);

    request->message_length = ZV_MESSAGE_MAX + 1;
    EXPECT_EQ(ZV_CODE(0x05, 0x11), zv_context_make_request(request, context));
}

TEST_F(Records, OptionalPartsNeedTheirFlagsAndLengths)
{
    request->cert_length = 4097;
    memset(request->token, 0x5A, ZV_TOKEN_SIZE);
    memset(&request->keeping_item, 0x11, sizeof request->keeping_item);
    ASSERT_EQ(0, zv_context_make_request(request, context));  // nothing flagged
    EXPECT_EQ(0, context->token[0]);
    EXPECT_EQ(0, context->keeping_item.nonce[0]);

    request->payload_flags[ZV_FLAGS_A] = ZV_REQ_TOKEN_GIVEN | ZV_REQ_CERT_GIVEN;
    request->header_flags[ZV_FLAGS_A] = ZV_REQ_KEEPING_GIVEN;
    EXPECT_EQ(ZV_CODE(0x05, 0x12), zv_context_make_request(request, context));
    EXPECT_EQ(0x5A, context->token[ZV_TOKEN_SIZE - 1]);
    EXPECT_EQ(4097u, context->cert_length);  // stored before the check
    EXPECT_EQ(0, context->keeping_item.nonce[0]);  // the copy stopped there

    request->cert_length = 10;
    request->prefix_body_length = 513;
    request->payload_flags[ZV_FLAGS_A] |= ZV_REQ_PREFIX_BODY_GIVEN;
    EXPECT_EQ(ZV_CODE(0x05, 0x13), zv_context_make_request(request, context));

    request->payload_flags[ZV_FLAGS_A] &= ~ZV_REQ_PREFIX_BODY_GIVEN;
    request->payload_flags[ZV_FLAGS_B] = ZV_REQ_RECOVERY_GIVEN;
    request->message_length = 4817;
    EXPECT_EQ(ZV_CODE(0x05, 0x14), zv_context_make_request(request, context));

    request->message_length = 4816;
    ASSERT_EQ(0, zv_context_make_request(request, context));
    EXPECT_EQ(0x11, context->keeping_item.nonce[0]);
    // Payload flag words are ORed into the context's words.
    EXPECT_EQ(ZV_REQ_KEEPING_GIVEN | ZV_REQ_TOKEN_GIVEN | ZV_REQ_CERT_GIVEN,
              context->flags[ZV_FLAGS_A]);
    EXPECT_EQ(ZV_REQ_RECOVERY_GIVEN, context->flags[ZV_FLAGS_B]);
}

TEST_F(Records, WrongVersionAndNullArguments)
{
    request->version = 2;
    EXPECT_EQ(ZV_CODE(0x05, 0x10), zv_context_make_request(request, context));
    EXPECT_EQ(ZV_CODE(0x05, 1), zv_context_make_request(nullptr, context));
    EXPECT_EQ(ZV_CODE(0x05, 2), zv_context_make_request(request, nullptr));
    EXPECT_EQ(ZV_CODE(0xF2, 1), zv_context_make_response(nullptr, context, 0));
    EXPECT_EQ(ZV_CODE(0xF2, 2), zv_context_make_response(response, nullptr, 0));
}

TEST_F(Records, TextCommandCodeIsConverted)
{
    const struct {
        const char *text;
        uint32_t code;
    } cases[] = {{"0,0,3,0", 0xC01E}, {"0,1,01:", 0xC01C}, {"1,3,1xyz", 0xC01A},
                 {"9,0", 0xC024},     {"2,2,20260101", 0xC011}, {"7,7", 0xC00C}};
    for (const auto &c : cases) {
        memset(request->message, 0, sizeof request->message);
        request->code = ZV_CMD_QTE;
        set_message(c.text, (uint32_t)strlen(c.text));
        ASSERT_EQ(0, zv_context_make_request(request, context)) << c.text;
        EXPECT_EQ(c.code, context->command) << c.text;
    }
}

TEST_F(Records, ResponseCarriesFlaggedPartsAndStatusBits)
{
    context->command = 16;
    context->usage_count = 7;
    context->flags[ZV_FLAGS_RESULT] = ZV_RES_MESSAGE_OUT | ZV_RES_TOKEN_OUT | ZV_RES_PRIORITY_OUT |
                                      ZV_RES_TOKEN_UNUSABLE | ZV_RES_CORE_INITIALISED |
                                      ZV_RES_DEV_DEVICE | ZV_RES_TOKEN_INSTALLED;
    context->message_length = 2;
    memcpy(context->message, "OK", 2);
    context->token[0] = 'E';
    context->priority_time.count = 3;
    memset(context->scratch, 0x77, sizeof context->scratch);
    context->token_record = (zv_token_record_t *)calloc(1, sizeof(zv_token_record_t));

    ASSERT_EQ(0, zv_context_make_response(response, context, 0));
    // Packed fields are read into locals: the matchers bind references.
    uint32_t status = response->status, flags = response->flags, flags2 = response->flags2;
    EXPECT_EQ(7u, status);  // command 16 answers its usage count
    EXPECT_EQ(1, response->version);
    EXPECT_EQ(ZV_RESP2_MESSAGE | ZV_RESP2_TOKEN, flags2);
    EXPECT_EQ(ZV_RES_PRIORITY_OUT | ZV_RES_TOKEN_UNUSABLE | ZV_RES_TOKEN_INSTALLED, flags);
    EXPECT_EQ(0, memcmp(response->message, "OK", 2));
    EXPECT_EQ('E', response->token[0]);
    EXPECT_EQ(3, response->priority_time.count);
    EXPECT_EQ(nullptr, context->token_record);
    EXPECT_EQ(0, zv_is_all_zero(context->scratch, sizeof context->scratch));
}

TEST_F(Records, ResponseRefusesAnEmptyMessage)
{
    context->command = 0x1C;
    context->flags[ZV_FLAGS_RESULT] = ZV_RES_MESSAGE_OUT | ZV_RES_KEEPING_OUT;
    context->token_record = (zv_token_record_t *)calloc(1, sizeof(zv_token_record_t));
    EXPECT_EQ(ZV_CODE(0xF2, 0x10), zv_context_make_response(response, context, 5));
    uint32_t status = response->status, flags = response->flags;
    EXPECT_EQ(5u, status);
    EXPECT_EQ(0u, flags);  // nothing further copied
    EXPECT_EQ(nullptr, context->token_record);  // released all the same
}

}  // namespace
