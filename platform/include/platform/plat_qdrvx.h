// Host stand-in for the kernel's signature-verification service /dev/qdrvx.
//
// The program maps QDRVX_MAP_SIZE bytes of the node shared, copies the data to check
// into the mapping and names a range of it in a request. The stand-in answers from its
// own mapping of the same node, never from the caller's memory, and checks RSA-2048
// PKCS#1 v1.5 signatures over SHA-256 with the emulated watch's public key, a PEM file
// at QDRVX_PUBKEY_PATH under the emulated root.
//
// Signed layouts (what tools/qdrvx-sign makes):
//   one-shot (request 3; raw images and the PIT): the range is the signed content
//     followed by its 256-byte signature; the signature covers every byte of the range
//     before it.
//   streaming (requests 0, 1, 2; Android sparse images): with h = file_hdr_sz +
//     chunk_hdr_sz of the sparse header, the 256 bytes at image offset h (the start of
//     the first chunk's data) are the signature; it covers the image from offset
//     h + 768 (the signer trailer) to its end, as the ranges of request 1 deliver it.
#pragma once

#include <stdint.h>

#define QDRVX_NODE "/dev/qdrvx"
#define QDRVX_PUBKEY_PATH "/vendor/etc/qdrvx_pubkey.pem"
#define QDRVX_MAP_SIZE 0x3C00000u
#define QDRVX_SIG_LEN 256u
#define QDRVX_STREAM_SKIP 768u        // signature and reserved bytes before the trailer

// Requests; the argument is a struct qdrvx_range naming a range of the mapping.
#define QDRVX_REQ_STREAM_START 0u     // the range holds the 256-byte signature
#define QDRVX_REQ_STREAM_UPDATE 1u    // add the range to the streaming check
#define QDRVX_REQ_STREAM_FINISH 2u    // verdict of the streaming check (range unused)
#define QDRVX_REQ_ONESHOT 3u          // the range is one complete signed image

struct qdrvx_range {
    uint32_t offset;
    uint32_t length;
};

// In place of ioctl(fd, request, arg) on the service's descriptor. 0 valid or done;
// 1 the signature does not verify; -1 with errno for a malformed request (a range
// outside the mapping, an update without a start, no key).
int plat_qdrvx_request(int fd, unsigned long request, void *arg);
