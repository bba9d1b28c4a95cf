// Each stage of the download road alone, for the benchmark to compare the service
// with. Every command prints one line "SECONDS BYTES CPU" (BYTES: what the stage
// moved; CPU: processor seconds of the device's side of the stage). DISCARD bytes of
// TARGET from OFFSET on are discarded first, inside the timing, as the service
// discards a partition before its image.
//   bench-stages floor FILE TARGET OFFSET PACKET DISCARD RATE [RECV_NETNS SEND_NETNS ADDRESS]
//       FILE over a bare TCP copy in PACKET-byte packets, each answered with 8 bytes,
//       written into TARGET at OFFSET; the sender holds RATE bytes a second with the
//       simulator's token bucket (0: unpaced); BYTES = the file's size; CPU = the
//       receiver's thread. Loopback, or between two network namespaces
//       (/var/run/netns/NAME): the receiver listens on ADDRESS in RECV_NETNS, the
//       sender connects to it from SEND_NETNS
//   bench-stages expand FILE
//       FILE cut into 1 MiB LZ4 blocks, then only their expansion into memory already
//       touched timed; BYTES = the compressed size
//   bench-stages write FILE TARGET OFFSET DISCARD
//       FILE written into TARGET at OFFSET in 30 MiB pieces
//   bench-stages cli LZ4FILE TARGET OFFSET DISCARD
//       `lz4 -d -c LZ4FILE` with its standard output TARGET positioned at OFFSET (no
//       pipe between); CPU = the child's
#include "pcsim_pace.h"

#include <lz4.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CHUNK (1u << 20)
#define PIECE 0x1E00000u

static double thread_cpu_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The region of TARGET the service would discard: its pages are given back, so the
// write that follows fills freed pages as the service's does.
static int discard(int fd, long long offset, long long length)
{
    if (length <= 0)
        return 0;
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)offset, (off_t)length) != 0) {
        perror("discard");
        return -1;
    }
    return 0;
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
    const char *netns;   // NULL: this namespace
    const char *address; // NULL: loopback
    int target;
    off_t offset;
    long long discard;
    double rate;   // sender's bytes a second, 0 for unpaced
    size_t size;
    size_t packet;
    double cpu;    // receiver thread's processor seconds, -1 until it is done
    pthread_mutex_t lock;
    pthread_cond_t ready;
    int state;     // 0 until the listener is up (1) or failed (-1)
    int listen_fd; // made by the receiver, closed by cmd_floor after the join
    in_port_t port;
};

// Moves the calling thread into the network namespace /var/run/netns/NAME.
static int enter_netns(const char *name)
{
    char path[512];
    snprintf(path, sizeof(path), "/var/run/netns/%s", name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return -1;
    }
    int rc = setns(fd, CLONE_NEWNET);
    if (rc != 0)
        perror("setns");
    close(fd);
    return rc;
}

static int floor_address(const char *address, struct sockaddr_in *sa)
{
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    if (address == NULL) {
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    if (inet_pton(AF_INET, address, &sa->sin_addr) != 1) {
        fprintf(stderr, "floor: bad address %s\n", address);
        return -1;
    }
    return 0;
}

// The receiver's listening socket, made in its own namespace; -1 if none.
static int floor_listen(struct floor_receiver *r)
{
    struct sockaddr_in sa;
    if ((r->netns != NULL && enter_netns(r->netns) != 0) || floor_address(r->address, &sa) != 0)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof(sa);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
        perror("listen");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    r->port = sa.sin_port;
    return fd;
}

// The device side of the floor: packets into a buffer, each written and answered.
static void *floor_receive(void *arg)
{
    struct floor_receiver *r = (struct floor_receiver *)arg;
    int listen_fd = floor_listen(r);
    pthread_mutex_lock(&r->lock);
    r->listen_fd = listen_fd;
    r->state = listen_fd >= 0 ? 1 : -1;
    pthread_cond_signal(&r->ready);
    pthread_mutex_unlock(&r->lock);
    if (listen_fd < 0)
        return NULL;
    int fd = accept(listen_fd, NULL, NULL);
    double cpu0 = thread_cpu_seconds();
    unsigned char *buf = (unsigned char *)malloc(r->packet);
    unsigned char ack[8] = {0};
    if (discard(r->target, (long long)r->offset, r->discard) != 0) {
        free(buf);
        buf = NULL;
    }
    for (size_t at = 0; fd >= 0 && buf != NULL && at < r->size; at += r->packet) {
        if (full_io(fd, buf, r->packet, false) != 0)
            break;
        size_t n = r->size - at < r->packet ? r->size - at : r->packet;
        if (pwrite(r->target, buf, n, r->offset + (off_t)at) != (ssize_t)n)
            break;
        if (full_io(fd, ack, sizeof(ack), true) != 0)
            break;
    }
    r->cpu = thread_cpu_seconds() - cpu0;
    free(buf);
    if (fd >= 0)
        close(fd);
    return NULL;
}

// Sends len bytes, in bucket-sized pieces when paced (the simulator's bucket).
static int paced_send(int fd, const unsigned char *p, size_t len, struct pcsim_bucket *pace)
{
    while (len > 0) {
        ssize_t sent = send(fd, p, pcsim_bucket_allow(pace, len), MSG_NOSIGNAL);
        if (sent <= 0)
            return -1;
        pcsim_bucket_sent(pace, (size_t)sent);
        p += sent;
        len -= (size_t)sent;
    }
    return 0;
}

// The PC side of the floor, in its own namespace: every packet sent and its ack awaited.
// Returns the copy's seconds, or -1.
static double floor_send(const struct floor_receiver *r, const unsigned char *data,
                         const char *netns, const char *address)
{
    struct sockaddr_in sa;
    if ((netns != NULL && enter_netns(netns) != 0) || floor_address(address, &sa) != 0)
        return -1;
    sa.sin_port = r->port;
    unsigned char *packet_buf = (unsigned char *)calloc(1, r->packet);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    double t = -1;
    if (packet_buf == NULL || fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        perror("connect");
    } else {
        unsigned char ack[8];
        double t0 = pcsim_now_seconds();
        struct pcsim_bucket pace;
        pcsim_bucket_start(&pace, r->rate);
        size_t at = 0;
        for (; at < r->size; at += r->packet) {
            size_t n = r->size - at < r->packet ? r->size - at : r->packet;
            memset(packet_buf, 0, r->packet);
            memcpy(packet_buf, data + at, n);
            if (paced_send(fd, packet_buf, r->packet, &pace) != 0 ||
                full_io(fd, ack, sizeof(ack), false) != 0) {
                fprintf(stderr, "floor: copy failed\n");
                break;
            }
        }
        if (at >= r->size)
            t = pcsim_now_seconds() - t0;
    }
    if (fd >= 0)
        close(fd);
    free(packet_buf);
    return t;
}

static int cmd_floor(const char *file, const char *target, long long offset, long long packet,
                     long long discard_len, long long rate, const char *recv_netns,
                     const char *send_netns, const char *address)
{
    if (packet <= 0 || rate < 0) {
        fprintf(stderr, "floor: bad packet size\n");
        return 1;
    }
    size_t size;
    unsigned char *data = load(file, &size);
    struct floor_receiver r;
    memset(&r, 0, sizeof(r));
    r.netns = recv_netns;
    r.address = address;
    r.target = open(target, O_WRONLY | O_CLOEXEC);
    r.offset = (off_t)offset;
    r.discard = discard_len;
    r.rate = (double)rate;
    r.cpu = -1;
    r.size = size;
    r.packet = (size_t)packet;
    r.listen_fd = -1;
    if (r.target < 0) {
        perror(target);
        free(data);
        return 1;
    }
    pthread_mutex_init(&r.lock, NULL);
    pthread_cond_init(&r.ready, NULL);
    int rc = 1;
    pthread_t thread;
    if (pthread_create(&thread, NULL, floor_receive, &r) != 0) {
        fprintf(stderr, "floor: no receiver thread\n");
    } else {
        pthread_mutex_lock(&r.lock);
        while (r.state == 0)
            pthread_cond_wait(&r.ready, &r.lock);
        int state = r.state;
        pthread_mutex_unlock(&r.lock);
        double t = state > 0 ? floor_send(&r, data, send_netns, address) : -1;
        if (state > 0 && t < 0)
            shutdown(r.listen_fd, SHUT_RDWR); // wakes an accept that no connection reached
        pthread_join(thread, NULL);
        if (r.listen_fd >= 0)
            close(r.listen_fd);
        if (t >= 0 && r.cpu >= 0) {
            printf("%.6f %zu %.6f\n", t, size, r.cpu);
            rc = 0;
        }
    }
    pthread_cond_destroy(&r.ready);
    pthread_mutex_destroy(&r.lock);
    close(r.target);
    free(data);
    return rc;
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
    memset(out, 0, size + 1);  // the service expands into a scratch buffer it reuses
    double t0 = pcsim_now_seconds();
    double cpu0 = thread_cpu_seconds();
    for (size_t i = 0; i < chunks; i++) {
        size_t n = size - i * CHUNK < CHUNK ? size - i * CHUNK : CHUNK;
        if (LZ4_decompress_safe(blocks + i * (size_t)bound, (char *)out + i * CHUNK, lengths[i],
                                (int)n) != (int)n)
            return 1;
    }
    double t = pcsim_now_seconds() - t0;
    double cpu = thread_cpu_seconds() - cpu0;
    if (memcmp(out, data, size) != 0)
        return 1;
    printf("%.6f %zu %.6f\n", t, wire, cpu);
    free(blocks);
    free(lengths);
    free(out);
    free(data);
    return 0;
}

static int cmd_write(const char *file, const char *target, long long offset, long long discard_len)
{
    size_t size;
    unsigned char *data = load(file, &size);
    int fd = open_target(target);
    double t0 = pcsim_now_seconds();
    double cpu0 = thread_cpu_seconds();
    if (discard(fd, offset, discard_len) != 0)
        return 1;
    for (size_t at = 0; at < size; at += PIECE) {
        size_t n = size - at < PIECE ? size - at : PIECE;
        if (pwrite(fd, data + at, n, (off_t)offset + (off_t)at) != (ssize_t)n)
            return 1;
    }
    close(fd);
    printf("%.6f %zu %.6f\n", pcsim_now_seconds() - t0, size, thread_cpu_seconds() - cpu0);
    free(data);
    return 0;
}

static int cmd_cli(const char *lz4file, const char *target, long long offset, long long discard_len)
{
    int fd = open_target(target);
    double t0 = pcsim_now_seconds();
    double cpu0 = thread_cpu_seconds();
    if (discard(fd, offset, discard_len) != 0 || lseek(fd, (off_t)offset, SEEK_SET) < 0)
        return 1;
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(fd, STDOUT_FILENO) < 0)
            _exit(127);
        execlp("lz4", "lz4", "-d", "-c", "-q", lz4file, (char *)NULL);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "cli: lz4 -d failed\n");
        return 1;
    }
    double t = pcsim_now_seconds() - t0;
    double cpu = thread_cpu_seconds() - cpu0 + (double)ru.ru_utime.tv_sec +
                 (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
                 (double)ru.ru_stime.tv_usec / 1e6;
    off_t end = lseek(fd, 0, SEEK_CUR);
    close(fd);
    printf("%.6f %lld %.6f\n", t, (long long)(end - (off_t)offset), cpu);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 8 && strcmp(argv[1], "floor") == 0)
        return cmd_floor(argv[2], argv[3], atoll(argv[4]), atoll(argv[5]), atoll(argv[6]),
                         atoll(argv[7]), NULL, NULL, NULL);
    if (argc == 11 && strcmp(argv[1], "floor") == 0)
        return cmd_floor(argv[2], argv[3], atoll(argv[4]), atoll(argv[5]), atoll(argv[6]),
                         atoll(argv[7]), argv[8], argv[9], argv[10]);
    if (argc == 3 && strcmp(argv[1], "expand") == 0)
        return cmd_expand(argv[2]);
    if (argc == 6 && strcmp(argv[1], "write") == 0)
        return cmd_write(argv[2], argv[3], atoll(argv[4]), atoll(argv[5]));
    if (argc == 6 && strcmp(argv[1], "cli") == 0)
        return cmd_cli(argv[2], argv[3], atoll(argv[4]), atoll(argv[5]));
    fprintf(stderr, "usage: bench-stages floor FILE TARGET OFFSET PACKET DISCARD RATE "
                    "[RECV_NETNS SEND_NETNS ADDRESS] | expand FILE | "
                    "write FILE TARGET OFFSET DISCARD | cli LZ4FILE TARGET OFFSET DISCARD\n");
    return 2;
}
