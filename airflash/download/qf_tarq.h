// Download handshake and command framing: the greetings before the command phase,
// the 1024-byte command record, the 8-byte ack and the session's big buffer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QF_TARQ_CMD_SIZE 1024
#define QF_TARQ_ACK_SIZE 8
#define QF_TARQ_GREETING_SIZE 32
#define QF_TARQ_ZV_GREETING_SIZE 10240
#define QF_TARQ_REPLY_SIZE 256
#define QF_BIGBUF_SIZE 0x8000000u  // 128 MiB

// The fixed 4-byte answer to "TARQ", agreed with the PC tool.
#define QF_TARQ_REPLY_WORD "LOKE"

// Command (tool to device): little-endian signed 32-bit words, rest ignored.
struct tarq_cmd {
    int32_t id;
    int32_t sub;
    int32_t data[8];
};

// Ack (device to tool).
struct tarq_ack {
    int32_t first;
    int32_t value;
};

int qf_tarq_get_cmd_size(void);

// Reads and answers one greeting: 1 "TARQ" (command phase), 0 "DVIF" or
// "AT+VELMORAS=" answered, -1 receive failure, unknown greeting or no big buffer.
int qf_init_handler_cmd(int socket);

// Sends {first, value}; 0 when all 8 bytes went out, else -1.
int qf_tarq_send_ack(int first, int value);

// The session's 128 MiB big buffer: allocated at "TARQ" (kept across a repeated
// "TARQ"), released by the end-of-session command.
unsigned char *qf_tarq_get_bigbuf(void);
void qf_tarq_release_bigbuf(void);

#ifdef __cplusplus
}
#endif
