/*
 * Records of one library call: the request payload filled by the caller
 * side, the internal context every handler works on, the response payload
 * handed back, and the fixed records they carry (keeping item, install
 * record, priority time). Also the parsed token and token header records.
 * Payloads, keeping item and priority record are byte-exact (packed, little
 * endian); context and token records are in-memory only.
 */
#ifndef ZV_RECORDS_H
#define ZV_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "zv_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_TOKEN_SIZE 0x11000
#define ZV_MESSAGE_MAX 51200
#define ZV_CERT_MAX 4096
#define ZV_PREFIX_BODY_MAX 512
#define ZV_RX_IV_TEXT_SIZE 64
#define ZV_ETOKEN_TEXT_SIZE 69650
#define ZV_RECOVERY_MAX 4816
#define ZV_EXTRA_SIZE 0x2C00
#define ZV_SCRATCH_SIZE 256
#define ZV_MAX_MODES 128
#define ZV_MAX_DEVICES 500
#define ZV_DID_SIZE 16
#define ZV_IMEI_SIZE 15

/* Request codes written by the entry points. */
#define ZV_CMD_GET_STATUS 0xC001
#define ZV_CMD_INSTALL_TOKEN 0xC002
#define ZV_CMD_QTE 0xC00C

/* Flag words: 0 request flags A, 1 request flags B, 2 result, 4 processing. */
enum {
    ZV_FLAGS_A = 0,
    ZV_FLAGS_B = 1,
    ZV_FLAGS_RESULT = 2,
    ZV_FLAGS_PROCESSING = 4,
    ZV_FLAG_WORDS = 8
};

/* Request flags A. */
#define ZV_REQ_TOKEN_GIVEN 0x1u
#define ZV_REQ_MESSAGE_GIVEN 0x2u
#define ZV_REQ_CERT_GIVEN 0x4u
#define ZV_REQ_PREFIX_BODY_GIVEN 0x8u
#define ZV_REQ_RX_IV_GIVEN 0x10u
#define ZV_REQ_EXTRA_GIVEN 0x20u
#define ZV_REQ_DATE_GIVEN 0x2000u
#define ZV_REQ_IMEI_GIVEN 0x00100000u
#define ZV_REQ_LITE_INSTALL 0x00200000u
#define ZV_REQ_KEEPING_GIVEN 0x00400000u
#define ZV_REQ_MODEL_GIVEN 0x02000000u
#define ZV_REQ_RX_IV_TEXT 0x04000000u
#define ZV_REQ_ETOKEN_TEXT 0x08000000u
#define ZV_REQ_VERSION_CHECK 0x20000000u
#define ZV_REQ_ERSD_TEXT 0x40000000u
/* Request flags B. */
#define ZV_REQ_LITE_CALLER 0x1u
#define ZV_REQ_RECOVERY_GIVEN 0x4u
#define ZV_REQ_INSTALL_RECORD_GIVEN 0x80u
#define ZV_REQ_PRIORITY_GIVEN 0x100u
/* Result flags. */
#define ZV_RES_MESSAGE_OUT 0x1u
#define ZV_RES_KEEPING_OUT 0x2u
#define ZV_RES_RESERVED_4 0x4u
#define ZV_RES_TOKEN_UNUSABLE 0x8u
#define ZV_RES_TOKEN_OUT 0x10u
#define ZV_RES_BITMAP_OUT 0x20u
#define ZV_RES_OUT_OF_DATE 0x40u
#define ZV_RES_RESERVED_80 0x80u
#define ZV_RES_NO_CORE_INIT 0x100u
#define ZV_RES_CORE_INITIALISED 0x200u
#define ZV_RES_DEV_DEVICE 0x400u
#define ZV_RES_TOKEN_INSTALLED 0x800u
#define ZV_RES_TOKEN_DELETED 0x1000u
#define ZV_RES_PRIORITY_OUT 0x2000u
/* Processing flags. */
#define ZV_PROC_KVTZ 0x1u
#define ZV_PROC_NEEDS_TOKEN 0x2u
#define ZV_PROC_4 0x4u
#define ZV_PROC_8 0x8u
#define ZV_PROC_TOLERATE_VERIFY 0x10u
#define ZV_PROC_VERIFY_FAILED 0x40u
#define ZV_PROC_NO_TOKEN 0x80u
/* Second response flags. */
#define ZV_RESP2_MESSAGE 0x1u
#define ZV_RESP2_TOKEN 0x10u

#pragma pack(push, 1)

/* Keeping item: links a token-service request to the later install. */
typedef struct zv_keeping_item {
    char single_id[64];
    char expiry[8];
    char model_name[16];
    unsigned char nonce[32];
    char otp[6];
    unsigned char iin[32];
    char did[16];
    char imei[15];
    unsigned char session_iv[16];
    unsigned char session_key[32];
} zv_keeping_item_t;

/* Install record: the iin of the last token installed through the service. */
typedef struct zv_install_record {
    unsigned char iin[32];
} zv_install_record_t;

/* Priority time: 8-digit date, token id, use count. All zero = not set. */
typedef struct zv_priority_time {
    char date[8];
    unsigned char token_id[16];
    unsigned char count;
} zv_priority_time_t;

/* The caller's identity and device information: the fixed fields that
 * request and context share, from the device id to device information
 * text 4. */
typedef struct zv_caller_fields {
    char did[ZV_DID_SIZE];
    char imei[ZV_IMEI_SIZE];
    char single_id[64];
    char model_name[16];
    char otp[6];
    char date[8];
    char client_process[256];
    char client_package[256];
    uint32_t client_uid;
    uint32_t client_signature;
    uint16_t mode_count;
    uint16_t modes[ZV_MAX_MODES];
    uint32_t devinfo_word;
    char devinfo_code[2];
    char devinfo_text1[32];
    char devinfo_text2[32];
    uint32_t devinfo_number1;
    uint32_t devinfo_number2;
    char devinfo_text3[32];
    char devinfo_text4[16];
} zv_caller_fields_t;

typedef struct zv_request_payload {
    uint8_t version;
    uint32_t code;
    uint32_t header_flags[ZV_FLAG_WORDS];
    zv_caller_fields_t caller;
    zv_keeping_item_t keeping_item;
    uint32_t client_check;
    char devinfo_text5[4];
    char devinfo_text6[8];
    zv_install_record_t install_record;
    zv_priority_time_t priority_time;
    char devinfo_text7[16];
    uint32_t payload_flags[ZV_FLAG_WORDS];
    unsigned char token[ZV_TOKEN_SIZE];
    uint32_t message_length;
    char message[ZV_MESSAGE_MAX];
    uint32_t cert_length;
    unsigned char cert[ZV_CERT_MAX];
    uint32_t prefix_body_length;
    char prefix_body[ZV_PREFIX_BODY_MAX];
    char rx_iv_text[ZV_RX_IV_TEXT_SIZE];
    unsigned char extra[ZV_EXTRA_SIZE];
} zv_request_payload_t;

typedef struct zv_response_payload {
    uint32_t status;
    uint8_t version;
    uint32_t command;
    uint32_t flags;
    zv_keeping_item_t keeping_item;
    uint64_t mode_bitmap[4];
    zv_priority_time_t priority_time;
    uint32_t flags2;
    unsigned char token[ZV_TOKEN_SIZE];
    uint32_t message_length;
    char message[ZV_MESSAGE_MAX];
} zv_response_payload_t;

#pragma pack(pop)

/* ---- parsed token (in memory) --------------------------------------- */

typedef struct zv_token_device {
    char model_name[16];
    char did[16];
    char imei[15];
} zv_token_device_t;

typedef struct zv_token_mode_entry {
    /* The 172-byte head of a stored entry, copied as it is. */
    uint16_t index;
    char name[160];
    uint16_t mode_type;
    uint32_t attr_size;
    uint32_t num_of_attrs;
    /* Attribute values. */
    unsigned char dui[2];
    unsigned char hidden[1];
    unsigned char mtuc[1];
    unsigned char mtuc_value[4];
    unsigned char exclusive[1];
    unsigned char used_once[2];
    uint16_t ext_len;
    char ext[2050];
} zv_token_mode_entry_t;

typedef struct zv_token_integrity {
    uint16_t sig_len;
    unsigned char sig[512];
    uint16_t server_cert_len;
    unsigned char server_cert[4096];
} zv_token_integrity_t;

typedef struct zv_token_record {
    unsigned char token_id[16];
    unsigned char device_info[2];
    uint16_t num_of_devices;
    unsigned char kvtz_token;
    zv_token_device_t devices[ZV_MAX_DEVICES];
    char single_id[65];
    char otp[7];
    unsigned char nonce[32];
    char system_id[41];
    char ip_addr[17];
    char mac_addr[25];
    uint16_t num_of_modes;
    uint16_t modes[ZV_MAX_MODES];
    char issued_date[9];
    char expiry[9];
    zv_token_mode_entry_t mode_entries[ZV_MAX_MODES];
    zv_token_integrity_t integrity;
} zv_token_record_t;

/* Header bytes of the image and the start of every block in it. */
typedef struct zv_token_header {
    char prefix[3];
    char type[3];
    char version[4];
    uint32_t token_info;
    uint32_t devices[ZV_MAX_DEVICES];
    uint32_t issuer;
    uint32_t mode_info;
    uint32_t validity;
    uint32_t mode_db;
    uint32_t group_db;
    uint32_t integrity;
} zv_token_header_t;

/* ---- context (one per call) ----------------------------------------- */

typedef struct zv_context {
    uint32_t command;
    uint32_t flags[ZV_FLAG_WORDS];
    zv_caller_fields_t caller;
    char devinfo_text5[4];
    char devinfo_text6[8];
    unsigned char token[ZV_TOKEN_SIZE];
    uint32_t message_length;
    char message[ZV_MESSAGE_MAX];
    uint32_t cert_length;
    unsigned char cert[ZV_CERT_MAX];
    uint32_t prefix_body_length;
    char prefix_body[ZV_PREFIX_BODY_MAX];
    char rx_iv_text[ZV_RX_IV_TEXT_SIZE];
    char etoken_text[ZV_ETOKEN_TEXT_SIZE];
    char recovery[ZV_RECOVERY_MAX];
    unsigned char extra[ZV_EXTRA_SIZE];
    uint8_t version;
    uint8_t init_mode;
    zv_keeping_item_t keeping_item;
    uint32_t usage_count;
    uint64_t mode_bitmap[4];
    zv_install_record_t install_record;
    zv_priority_time_t priority_time;
    char devinfo_text7[16];
    unsigned char scratch[ZV_SCRATCH_SIZE];
    /* First character of a text command, repeated in its answer. */
    char answer_char;
    zv_token_record_t *token_record;
    zv_token_header_t token_header;
    /* The installed token's id, set by the install and its accessor. */
    unsigned char token_id[16];
} zv_context_t;

/* Codes of this module. */
#define ZV_MM_MAKE_REQUEST 0x05
#define ZV_MM_MANDATORY_FIELDS 0xF5
#define ZV_MM_MAKE_RESPONSE 0xF2

int zv_context_make_request(const zv_request_payload_t *request, zv_context_t *context);
int zv_context_make_response(zv_response_payload_t *response, zv_context_t *context, int result);

/* Zero-fills a record that held keys, tokens or session data, then frees it. */
void zv_release(void *block, size_t size);

/* Text command type (owned by the text-command module). */
int zv_qte_get_command_type(zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
