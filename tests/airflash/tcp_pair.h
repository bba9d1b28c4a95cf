// A connected loopback TCP pair for tests of the socket code: `device` is the
// service's end (installed as the current connection), `peer` plays the PC tool.
#pragma once

#include "qf_core_ctx.h"

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

struct tcp_pair {
    int device = -1;
    int peer = -1;

    bool open()
    {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        if (lfd < 0)
            return false;
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        bool ok = bind(lfd, (struct sockaddr *)&sa, sizeof(sa)) == 0 && listen(lfd, 1) == 0 &&
                  getsockname(lfd, (struct sockaddr *)&sa, &len) == 0;
        if (ok) {
            device = socket(AF_INET, SOCK_STREAM, 0);
            ok = device >= 0 && connect(device, (struct sockaddr *)&sa, sizeof(sa)) == 0;
        }
        if (ok) {
            peer = accept(lfd, NULL, NULL);
            ok = peer >= 0;
        }
        close(lfd);
        // Every send of the service's end leaves at once: a small write held back for the
        // peer's delayed ack could come later than peer_read's short wait on a loaded
        // machine.
        int one = 1;
        setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        struct timeval tv = {30, 0};  // a broken test fails instead of hanging
        setsockopt(device, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        qf_core_get_ctx()->sockfd = device;
        return ok;
    }

    void close_peer()
    {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }

    ~tcp_pair()
    {
        close_peer();
        if (device >= 0)
            ::close(device);
        qf_core_get_ctx()->sockfd = -1;
    }

    // Everything the peer can read within a short wait.
    std::string peer_read(size_t max = 4096)
    {
        std::string out;
        char buf[4096];
        struct timeval tv = {0, 200000};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        while (out.size() < max) {
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
};
