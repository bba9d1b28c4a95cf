// Greetings before the command phase: the input is what the PC tool sends on a fresh
// connection, read greeting after greeting as the main loop does until one fails or
// starts the command phase. The service's answers are read and dropped.
#include "qf_core.h"
#include "qf_tarq.h"

#include "fuzz_root.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_root("fuzz_greeting");
    return 0;
}

struct feed {
    int fd;
    const uint8_t *data;
    size_t size;
};

// Plays the tool: sends the input, ends its side of the stream, drains the answers.
static void *tool_side(void *arg)
{
    struct feed *f = (struct feed *)arg;
    size_t sent = 0;
    while (sent < f->size) {
        ssize_t n = send(f->fd, f->data + sent, f->size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    shutdown(f->fd, SHUT_WR);
    char sink[4096];
    while (read(f->fd, sink, sizeof(sink)) > 0) {
    }
    return NULL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    struct feed f = {sv[1], data, size};
    pthread_t tool;
    if (pthread_create(&tool, NULL, tool_side, &f) != 0)
        abort();
    qf_core_get_ctx()->sockfd = sv[0];
    for (int i = 0; i < 16; i++) {
        if (qf_init_handler_cmd(sv[0]) != 0)
            break;
    }
    qf_core_get_ctx()->sockfd = -1;
    shutdown(sv[0], SHUT_RDWR);
    pthread_join(tool, NULL);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
