/*
 * zv_qte: engineering-mode text commands. Here: the conversion of a text
 * command's first characters into its command code.
 */
#include <string.h>

#include "zv_records.h"

#define ZV_MM_QTE_GET_COMMAND_TYPE 0x4E

static const struct {
    const char *text;
    uint32_t code;
} zv_qte_command_types[] = {
    /* Tested in this order; each text is compared over its own length. */
    {"0,0,", 0xC01E}, {"0,1,", 0xC01C}, {"0,2,", 0xC01F}, {"0,3,", 0xC01D}, {"0,4,", 0xC020},
    {"1,1,0", 0xC01B}, {"1,3,1", 0xC01A}, {"9,0", 0xC024}, {"1,2,0", 0xC012}, {"2,2,", 0xC011},
};

int zv_qte_get_command_type(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_QTE_GET_COMMAND_TYPE, context);
    const char *text = context->message;
    for (size_t i = 0; i < sizeof zv_qte_command_types / sizeof zv_qte_command_types[0]; i++) {
        size_t n = strlen(zv_qte_command_types[i].text);
        if (context->message_length >= n && memcmp(text, zv_qte_command_types[i].text, n) == 0) {
            context->command = zv_qte_command_types[i].code;
            return 0;
        }
    }
    context->command |= 0xC000;
    ZV_LOGI("Unknown command(%02x/%02x/%02x/%02x)\n", (unsigned char)text[0],
            (unsigned char)text[1], (unsigned char)text[2], (unsigned char)text[3]);
    return 0;
}
