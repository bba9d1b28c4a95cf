// Boot-parameter word: read-modify-write of the 4-byte word at the byte offset the
// bootloader names in "ro.boot.qf.param.offset" of /dev/block/param.
#include "qf_param.h"
#include "qf_emmc.h"
#include "qf_log.h"
#include "qf_util.h"

#include <stdint.h>

#define PARAM_WORD_LEN 4u

static int param_id_valid(int id)
{
    return id == 0 || id == 8 || id == 16 || id == 24;
}

// Reads the word; 0, or -1 after the matching message. Only a whole word counts, so a
// short read is never written back.
static int param_read_word(uint32_t *word)
{
    int offset = 0;
    if (get_prop_int(&offset, QF_PARAM_OFFSET_PROP) != 0)
        return -1;
    unsigned char bytes[PARAM_WORD_LEN] = {0};
    if (qf_emmc_size_read(QF_PARAM_NODE, bytes, (uint32_t)offset, PARAM_WORD_LEN) != PARAM_WORD_LEN) {
        qf_log(QF_LOG_CE, "%s: faile to get boot param\n", "getBootParam");
        return -1;
    }
    *word = qf_util_get_le32(bytes);
    return 0;
}

int qf_set_param_env(int id, int value)
{
    uint32_t word = 0;
    if (!param_id_valid(id) || param_read_word(&word) != 0)
        return -1;
    word = (word & ~(0xFFu << id)) | (((uint32_t)value & 0xFFu) << id);
    qf_log(QF_LOG_CI, "%s: id %d, value %d, final 0x%x\n", "qf_set_param_env", id, value, word);

    int offset = 0;
    if (get_prop_int(&offset, QF_PARAM_OFFSET_PROP) != 0)
        return -1;
    unsigned char bytes[PARAM_WORD_LEN] = {(unsigned char)word, (unsigned char)(word >> 8),
                                           (unsigned char)(word >> 16), (unsigned char)(word >> 24)};
    if (qf_emmc_size_write(QF_PARAM_NODE, bytes, (uint32_t)offset, PARAM_WORD_LEN) != PARAM_WORD_LEN) {
        qf_log(QF_LOG_CE, "%s: faile to get boot param\n", "setBootParam");
        return -1;
    }
    return 0;
}

int qf_get_param_env(int id)
{
    uint32_t word = 0;
    if (!param_id_valid(id) || param_read_word(&word) != 0)
        return 0;
    return (int)((word >> id) & 0xFFu);
}
