/*
 * zv_answer: the answer text of the text commands in the context's
 * message field. Every piece goes through the bounded append, so the text
 * never leaves the 51200-byte field: a piece that does not fit is left out
 * and logged, and the answer goes on without it. Knows nothing of the
 * commands; the text command module and its workers call it.
 */
#include <string.h>

#include "zv_answer.h"
#include "zv_util.h"

static const char zv_answer_tail_text[] = "\r\n\r\nOK\r\n";
static_assert(sizeof zv_answer_tail_text == ZV_ANSWER_TAIL_ROOM, "the tail and its NUL");

void zv_answer_add(zv_context_t *context, const void *data, uint32_t length)
{
    zv_update_req_msg(context->message, &context->message_length, (const char *)data, length,
                      nullptr, ZV_MESSAGE_MAX, ZV_MESSAGE_MAX);
}

void zv_answer_text(zv_context_t *context, const char *text)
{
    zv_answer_add(context, text, (uint32_t)strlen(text));
}

void zv_answer_start(zv_context_t *context)
{
    context->message_length = 0;
    context->message[0] = '\0';
    zv_answer_text(context, "+VELMORAS:");
    zv_answer_add(context, &context->answer_char, 1);
    zv_answer_text(context, ",");
}

void zv_answer_code(zv_context_t *context, int code)
{
    char text[9];
    zv_snprintf(text, sizeof text, "%08X", (unsigned)code);
    zv_answer_text(context, text);
}

void zv_answer_tail(zv_context_t *context)
{
    zv_answer_add(context, zv_answer_tail_text, sizeof zv_answer_tail_text - 1);
}

void zv_answer_end(zv_context_t *context)
{
    if (context->message_length < ZV_MESSAGE_MAX)
        context->message[context->message_length] = '\0';
    context->flags[ZV_FLAGS_RESULT] |= ZV_RES_MESSAGE_OUT;
}
