// Sparse image writer: checks the Android sparse header of an image's first piece and
// expands the stream into the partition piece by piece.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 accepted (the writer's scratch buffer is allocated), 1 refused.
int check_ext4_compressed_image(const unsigned char *data, uint32_t length, uint32_t sectors);

// Writes one piece between the partition's sectors first and last (inclusive), the
// same for every piece of an image; 0, or -1 on an invalid stream.
int write_ext4_compressed_image(const char *name, unsigned char *data, uint32_t length,
                                uint32_t first, uint32_t last, int last_piece);

#ifdef __cplusplus
}
#endif
