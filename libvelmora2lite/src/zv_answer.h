/*
 * Answer text of the engineering-mode text commands, built in the
 * context's message field by the command workers and closed by the text
 * command module: the head "+VELMORAS:", the answer character and ",",
 * the answer's pieces and the tail "\r\n\r\nOK\r\n".
 */
#ifndef ZV_ANSWER_H
#define ZV_ANSWER_H

#include <stdint.h>

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tail and the NUL after it: an answer leaves this much room. */
#define ZV_ANSWER_TAIL_ROOM 9u

/* Restarts the message field with the head; appends a piece (left out and
 * logged when it does not fit); appends a code as 8 upper-case hexadecimal
 * digits; appends the tail; ends the answer (NUL after it, message out). */
void zv_answer_start(zv_context_t *context);
void zv_answer_add(zv_context_t *context, const void *data, uint32_t length);
void zv_answer_text(zv_context_t *context, const char *text);
void zv_answer_code(zv_context_t *context, int code);
void zv_answer_tail(zv_context_t *context);
void zv_answer_end(zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
