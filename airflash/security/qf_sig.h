// Signature service: the process's single verification context over the kernel's
// service /dev/qdrvx, a one-shot check of whole images and a streaming check of sparse
// images that arrive in pieces.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Takes the context for `name`; 0, or -1 while another check holds it or the service
// cannot be reached.
int init_signature_ctx(const char *name);

// Leaves no context held.
void release_signature_ctx(const char *name);

// One-shot check of data[size]; 0 valid, -1 invalid or service unavailable.
int check_signature(const char *name, const unsigned char *data, uint32_t size);

// Streaming check of one piece of a sparse image (its sparse header already checked);
// `consumed` is 0 for the first piece. The first piece's signature bytes are zeroed in
// `data` when the image carries a signer trailer. 0 accepted (valid at the last piece),
// -1 failure. The caller holds the context from the first piece and releases it.
int check_ext4_signature(const char *name, unsigned char *data, uint32_t length, int last,
                         uint32_t consumed);

#ifdef __cplusplus
}
#endif
