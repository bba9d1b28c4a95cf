// Each stage of the download road alone, for the benchmark to compare the service
// with. Every command prints one line "SECONDS BYTES" (BYTES: what the stage moved).
//   bench-stages floor FILE TARGET OFFSET PACKET   FILE over a bare loopback TCP copy in
//                                                  PACKET-byte packets, each answered
//                                                  with 8 bytes, written into TARGET at
//                                                  OFFSET; BYTES = the file's size
//   bench-stages expand FILE                       FILE cut into 1 MiB LZ4 blocks, then
//                                                  only their expansion timed; BYTES =
//                                                  the compressed size
//   bench-stages write FILE TARGET OFFSET          FILE written into TARGET at OFFSET in
//                                                  30 MiB pieces
#include <lz4.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define CHUNK (1u << 20)
#define PIECE 0x1E00000u

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static unsigned char *load(const char *path, size_t *size)
{
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(path);
        exit(1);
    }
    unsigned char *data = (unsigned char *)malloc((size_t)st.st_size + 1);
    size_t got = 0;
    while (data != NULL && got < (size_t)st.st_size) {
        ssize_t n = read(fd, data + got, (size_t)st.st_size - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (data == NULL || got != (size_t)st.st_size) {
        fprintf(stderr, "%s: cannot read\n", path);
        exit(1);
    }
    *size = got;
    return data;
}

static int open_target(const char *path)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        perror(path);
        exit(1);
    }
    return fd;
}

static int full_io(int fd, void *buf, size_t len, bool out)
{
    unsigned char *p = (unsigned char *)buf;
    while (len > 0) {
        ssize_t n = out ? send(fd, p, len, MSG_NOSIGNAL) : recv(fd, p, len, 0);
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

struct floor_receiver {
    int listen_fd;
    int target;
    off_t offset;
    size_t size;
    size_t packet;
};

// The device side of the floor: packets into a buffer, each written and answered.
static void *floor_receive(void *arg)
{
    struct floor_receiver *r = (struct floor_receiver *)arg;
    int fd = accept(r->listen_fd, NULL, NULL);
    unsigned char *buf = (unsigned char *)malloc(r->packet);
    unsigned char ack[8] = {0};
    for (size_t at = 0; fd >= 0 && buf != NULL && at < r->size; at += r->packet) {
        if (full_io(fd, buf, r->packet, false) != 0)
            break;
        size_t n = r->size - at < r->packet ? r->size - at : r->packet;
        if (pwrite(r->target, buf, n, r->offset + (off_t)at) != (ssize_t)n)
            break;
        if (full_io(fd, ack, sizeof(ack), true) != 0)
            break;
    }
    free(buf);
    if (fd >= 0)
        close(fd);
    return NULL;
}

static int cmd_floor(const char *file, const char *target, long long offset, long long packet)
{
    size_t size;
    unsigned char *data = load(file, &size);
    struct floor_receiver r = {socket(AF_INET, SOCK_STREAM, 0), open_target(target), (off_t)offset,
                               size, (size_t)packet};
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(r.listen_fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(r.listen_fd, 1) != 0 ||
        getsockname(r.listen_fd, (struct sockaddr *)&sa, &len) != 0) {
        perror("listen");
        return 1;
    }
    pthread_t thread;
    pthread_create(&thread, NULL, floor_receive, &r);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        perror("connect");
        return 1;
    }
    unsigned char *packet_buf = (unsigned char *)calloc(1, r.packet);
    unsigned char ack[8];
    double t0 = now_seconds();
    for (size_t at = 0; at < size; at += r.packet) {
        size_t n = size - at < r.packet ? size - at : r.packet;
        memset(packet_buf, 0, r.packet);
        memcpy(packet_buf, data + at, n);
        if (full_io(fd, packet_buf, r.packet, true) != 0 || full_io(fd, ack, sizeof(ack), false) != 0) {
            fprintf(stderr, "floor: copy failed\n");
            return 1;
        }
    }
    double t = now_seconds() - t0;
    pthread_join(thread, NULL);
    printf("%.6f %zu\n", t, size);
    close(fd);
    close(r.listen_fd);
    close(r.target);
    free(packet_buf);
    free(data);
    return 0;
}

static int cmd_expand(const char *file)
{
    size_t size;
    unsigned char *data = load(file, &size);
    size_t chunks = (size + CHUNK - 1) / CHUNK;
    int bound = LZ4_compressBound(CHUNK);
    char *blocks = (char *)malloc(chunks * (size_t)bound);
    int *lengths = (int *)malloc(chunks * sizeof(int));
    unsigned char *out = (unsigned char *)malloc(size + 1);
    if (blocks == NULL || lengths == NULL || out == NULL)
        return 1;
    size_t wire = 0;
    for (size_t i = 0; i < chunks; i++) {
        size_t n = size - i * CHUNK < CHUNK ? size - i * CHUNK : CHUNK;
        lengths[i] = LZ4_compress_default((const char *)data + i * CHUNK, blocks + i * (size_t)bound,
                                          (int)n, bound);
        wire += 4 + (size_t)lengths[i];
    }
    double t0 = now_seconds();
    for (size_t i = 0; i < chunks; i++) {
        size_t n = size - i * CHUNK < CHUNK ? size - i * CHUNK : CHUNK;
        if (LZ4_decompress_safe(blocks + i * (size_t)bound, (char *)out + i * CHUNK, lengths[i],
                                (int)n) != (int)n)
            return 1;
    }
    double t = now_seconds() - t0;
    if (memcmp(out, data, size) != 0)
        return 1;
    printf("%.6f %zu\n", t, wire);
    free(blocks);
    free(lengths);
    free(out);
    free(data);
    return 0;
}

static int cmd_write(const char *file, const char *target, long long offset)
{
    size_t size;
    unsigned char *data = load(file, &size);
    int fd = open_target(target);
    double t0 = now_seconds();
    for (size_t at = 0; at < size; at += PIECE) {
        size_t n = size - at < PIECE ? size - at : PIECE;
        if (pwrite(fd, data + at, n, (off_t)offset + (off_t)at) != (ssize_t)n)
            return 1;
    }
    close(fd);
    printf("%.6f %zu\n", now_seconds() - t0, size);
    free(data);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "floor") == 0)
        return cmd_floor(argv[2], argv[3], atoll(argv[4]), atoll(argv[5]));
    if (argc == 3 && strcmp(argv[1], "expand") == 0)
        return cmd_expand(argv[2]);
    if (argc == 5 && strcmp(argv[1], "write") == 0)
        return cmd_write(argv[2], argv[3], atoll(argv[4]));
    fprintf(stderr, "usage: bench-stages floor FILE TARGET OFFSET PACKET | expand FILE | "
                    "write FILE TARGET OFFSET\n");
    return 2;
}
