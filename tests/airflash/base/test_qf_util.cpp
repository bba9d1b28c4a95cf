// Property readers, the socket primitives on the current connection, kernel text
// files and the sleep.
#include "qf_util.h"

#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "tcp_pair.h"
#include "temp_root.h"

#include <platform/plat_props.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

TEST(QfUtilProps, UnknownPrefixAndEmptyReadAsAbsent)
{
    char dst[32] = "keep";
    int v = 77;
    for (const char *value : {"", "unknown", "unknownXYZ"}) {
        plat_prop_set("test.util.absent", value);
        EXPECT_EQ(get_prop_str(dst, sizeof(dst), "test.util.absent"), -1) << value;
        EXPECT_EQ(get_prop_int(&v, "test.util.absent"), -1) << value;
    }
    EXPECT_STREQ(dst, "keep");
    EXPECT_EQ(v, 77);
    plat_prop_set("test.util.absent", "unknow");
    EXPECT_EQ(get_prop_str(dst, sizeof(dst), "test.util.absent"), 0);
    EXPECT_STREQ(dst, "unknow");
}

TEST(QfUtilProps, StringIsCutToTheDestinationAndIntUsesAtoi)
{
    std::string value(91, 'x');
    value.replace(0, 16, "0123456789abcdef");
    plat_prop_set("test.util.long", value.c_str());
    char dst[17];
    memset(dst, 'Z', sizeof(dst));
    ASSERT_EQ(get_prop_str(dst, sizeof(dst), "test.util.long"), 0);
    EXPECT_STREQ(dst, "0123456789abcdef");

    int v = -1;
    plat_prop_set("test.util.int", "42abc");
    ASSERT_EQ(get_prop_int(&v, "test.util.int"), 0);
    EXPECT_EQ(v, 42);
    plat_prop_set("test.util.int", "abc");
    ASSERT_EQ(get_prop_int(&v, "test.util.int"), 0);
    EXPECT_EQ(v, 0);
}

TEST(QfUtil, ByteSwaps)
{
    EXPECT_EQ(qf_be32toh(0x11223344u), 0x44332211u);
    EXPECT_EQ(qf_be64toh(0x1122334455667788ull), 0x8877665544332211ull);
}

// High bytes with the top bit set: a load that widened through a signed char or int
// would come back sign-extended.
TEST(QfUtil, LittleEndianLoadsAndStore)
{
    const unsigned char bytes[4] = {0x88, 0x99, 0xAA, 0xFE};
    EXPECT_EQ(qf_util_get_le16(bytes), 0x9988u);
    EXPECT_EQ(qf_util_get_le32(bytes), 0xFEAA9988u);
    unsigned char out[4];
    qf_util_put_le32(out, 0xFEAA9988u);
    EXPECT_EQ(memcmp(out, bytes, sizeof(out)), 0);
}

TEST(QfUtilSock, RecvReturnsShortCountAtEndOfStream)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    char sent[100];
    memset(sent, 0x5A, sizeof(sent));
    ASSERT_EQ(send(tp.peer, sent, sizeof(sent), 0), 100);
    tp.close_peer();
    char buf[1024] = {0};
    EXPECT_EQ(qf_util_sock_recv(buf, sizeof(buf)), 100);
    EXPECT_EQ(memcmp(buf, sent, 100), 0);
    EXPECT_EQ(qf_util_sock_recv(buf, 0), 0);
}

TEST(QfUtilSock, RecvWithoutConnectionFails)
{
    qf_core_get_ctx()->sockfd = -1;
    char buf[8];
    EXPECT_EQ(qf_util_sock_recv(buf, sizeof(buf)), -1);
}

TEST(QfUtilSock, RecvEndStopsOnlyAtLineFeedNul)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    static const char line[] = "AT+VELMORAS=1,1,0\r\n";  // sizeof includes the NUL
    ASSERT_EQ(send(tp.peer, line, sizeof(line), 0), (ssize_t)sizeof(line));
    char buf[64] = {0};
    EXPECT_EQ(qf_util_sock_recv_end(buf, sizeof(buf)), (int)sizeof(line));

    // CR LF alone does not end it: the receive goes on until the stream ends.
    ASSERT_EQ(send(tp.peer, "AB\r\n", 4, 0), 4);
    ASSERT_EQ(send(tp.peer, "CD", 2, 0), 2);
    tp.close_peer();
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(qf_util_sock_recv_end(buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "AB\r\nCD");
}

TEST(QfUtilSock, RecvEndStopsWhenTheBufferIsFull)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    ASSERT_EQ(send(tp.peer, "0123456789", 10, 0), 10);
    char buf[8];
    EXPECT_EQ(qf_util_sock_recv_end(buf, sizeof(buf)), 8);
}

TEST(QfUtilSock, FramesBothWays)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    const unsigned char frame[] = {5, 0, 0, 0, 'P', 'r', 'O', 'b', 'E'};
    ASSERT_EQ(send(tp.peer, frame, sizeof(frame), 0), (ssize_t)sizeof(frame));
    char buf[16] = {0};
    EXPECT_EQ(qv_util_sock_recv(buf, sizeof(buf)), 9);
    EXPECT_STREQ(buf, "PrObE");

    EXPECT_EQ(qv_util_sock_send("AcK", 3), 3);
    EXPECT_EQ(tp.peer_read(), std::string("\x03\x00\x00\x00" "AcK", 7));
}

TEST(QfUtilSock, OversizedFrameIsRefusedWithoutTouchingTheBuffer)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    unsigned char frame[4 + 17] = {17, 0, 0, 0};
    memset(frame + 4, 'x', 17);
    ASSERT_EQ(send(tp.peer, frame, sizeof(frame), 0), (ssize_t)sizeof(frame));
    char buf[16];
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(qv_util_sock_recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(buf[0], 0);

    const unsigned char huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    tcp_pair other;  // a fresh connection, the first one is out of step now
    ASSERT_TRUE(other.open());
    ASSERT_EQ(send(other.peer, huge, 4, 0), 4);
    EXPECT_EQ(qv_util_sock_recv(buf, sizeof(buf)), -1);
}

TEST(QfUtilSock, SendToAClosedPeerFailsWithoutSignal)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    tp.close_peer();
    char block[65536] = {0};
    int last = 0;
    for (int i = 0; i < 64 && last >= 0; i++)
        last = qf_util_sock_send(block, sizeof(block));
    EXPECT_EQ(last, -1);  // the process is still alive: no SIGPIPE
}

// A loopback socket on a free port, listening if asked; its port in *port. A bound
// socket that does not listen keeps the port for itself and refuses connections.
static int loopback_socket(int *port, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || (listening && listen(fd, 1) != 0) ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0)
        return -1;
    *port = ntohs(sa.sin_port);
    return fd;
}

TEST(QfUtilSock, ConnectRefusedFailsAfterAPause)
{
    int port = 0;
    int bound = loopback_socket(&port, false);
    ASSERT_GE(bound, 0);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(qf_util_sock_connect("127.0.0.1", port), -1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_GE(t1.tv_sec - t0.tv_sec, 2);  // the 3 s pause of a refused connect
    close(bound);
}

TEST(QfUtilSock, ConnectReachesAListener)
{
    int port = 0;
    int lfd = loopback_socket(&port, true);
    ASSERT_GE(lfd, 0);
    int fd = qf_util_sock_connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    // A peer that vanished without its reset is found within a minute of silence.
    int on = 0, idle = 0, intvl = 0, cnt = 0;
    socklen_t len = sizeof(int);
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len));
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len));
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len));
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len));
    EXPECT_EQ(1, on);
    EXPECT_GT(cnt, 0);
    EXPECT_LT(idle + intvl * cnt, 60);
    close(fd);
    close(lfd);
}

// ---- the connection's watch of its peer ------------------------------------------------

// Shortened dead-peer limits: keepalive, and unanswered retransmissions, give up after
// 3 s; unanswered probes of a closed window after 6 s. A user timeout of the keepalive
// total on the socket would end the paused reader's connection after 3 s.
static const struct qf_util_peer_limits test_limits = {1, 1, 2, 6000};
static const int test_keep_total_ms = (1 + 1 * 2) * 1000;
// What a dead peer's discovery may take beyond its limit: the service looks at the
// kernel once a second, and the kernel's own timers.
static const int test_found_margin_ms = 2500;

// Sets a network interface's IFF_UP on or off through the socket fd (the change is
// made in fd's network namespace); 0 or -1.
static int set_link_up(int fd, const char *name, bool up)
{
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", name);
    if (ioctl(fd, SIOCGIFFLAGS, &req) != 0)
        return -1;
    req.ifr_flags = (short)(up ? req.ifr_flags | IFF_UP : req.ifr_flags & ~IFF_UP);
    return ioctl(fd, SIOCSIFFLAGS, &req);
}

// A connection made by qf_util_sock_connect (with the service's dead-peer options, under
// the limits in force) to a peer on 127.0.0.1, both ends in a network namespace of
// their own that goes away with their sockets: taking its loopback down makes the peer
// dead, no reset and no answer ever arriving. The peer's receive window is a few KiB,
// so it closes soon when the peer stops reading; the service's send buffer is fixed.
struct isolated_pair : tcp_pair {
    std::string error;  // why open failed

    bool open_isolated(int device_sndbuf)
    {
        std::thread maker([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                error = std::string("unshare: ") + strerror(errno);
                return;
            }
            int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int rcvbuf = 4096;
            struct sockaddr_in sa;
            memset(&sa, 0, sizeof(sa));
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(sa);
            if (lfd < 0 || set_link_up(lfd, "lo", true) != 0 ||
                setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0 ||
                bind(lfd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(lfd, 1) != 0 ||
                getsockname(lfd, (struct sockaddr *)&sa, &len) != 0) {
                error = std::string("listener: ") + strerror(errno);
            } else {
                device = qf_util_sock_connect("127.0.0.1", ntohs(sa.sin_port));
                peer = device >= 0 ? accept(lfd, NULL, NULL) : -1;
                if (peer < 0)
                    error = "no connection";
            }
            if (lfd >= 0)
                close(lfd);
        });
        maker.join();
        if (peer < 0)
            return false;
        setsockopt(device, SOL_SOCKET, SO_SNDBUF, &device_sndbuf, sizeof(device_sndbuf));
        struct timeval tv = {30, 0};  // a broken test fails instead of hanging
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        qf_core_get_ctx()->sockfd = device;
        return true;
    }

    int unacked() const
    {
        int bytes = -1;
        ioctl(device, SIOCOUTQ, &bytes);
        return bytes;
    }

    bool take_link_down() { return set_link_up(device, "lo", false) == 0; }

    // True once the peer's window has closed on data of the service: some waits on the
    // service's side, and nothing has moved for 200 ms (bounded by 10 s).
    bool window_closed() const
    {
        int last_in = -1, last_out = -1, still = 0;
        for (int i = 0; i < 500 && still < 10; i++) {
            int in = -1, out = unacked();
            ioctl(peer, FIONREAD, &in);
            still = out > 0 && in == last_in && out == last_out ? still + 1 : 0;
            last_in = in;
            last_out = out;
            usleep(20000);
        }
        return still >= 10;
    }

    // Receives exactly len bytes on the peer's end.
    bool peer_recv(void *buf, size_t len)
    {
        return recv(peer, buf, len, MSG_WAITALL) == (ssize_t)len;
    }
};

// What the service does on the connection, on a thread of its own: sends one frame of
// `frame` bytes (none when 0), then awaits one frame from the peer.
struct service_side {
    size_t frame;
    std::vector<unsigned char> bytes;
    std::atomic<bool> sent{false};
    std::atomic<bool> done{false};
    int send_result = 0;
    int recv_result = 0;
    char command[16] = {0};
    std::thread thread;

    explicit service_side(size_t frame_bytes) : frame(frame_bytes)
    {
        bytes.resize(frame);
        for (size_t i = 0; i < frame; i++)
            bytes[i] = (unsigned char)(i * 131 + (i >> 9));
    }
    void start()
    {
        thread = std::thread([this] {
            if (frame > 0)
                send_result = qv_util_sock_send(bytes.data(), (int)frame);
            sent = true;
            recv_result = qv_util_sock_recv(command, sizeof(command));
            done = true;
        });
    }
    // Polls `cond` every 20 ms for at most ms; true once it held.
    static bool wait_for(const std::function<bool()> &cond, int ms)
    {
        for (int i = 0; i < ms / 20; i++) {
            if (cond())
                return true;
            usleep(20000);
        }
        return cond();
    }
};

class QfUtilPeer : public testing::Test {
protected:
    void SetUp() override { qf_util_set_peer_limits(&test_limits); }
    void TearDown() override { qf_util_set_peer_limits(NULL); }
};

// 1 MiB does not fit the buffers: the send waits for room while the peer does not read.
// 48 KiB fits the service's send buffer but not the peer's window: the send returns and
// the receive that follows has unacknowledged data before it.
static const size_t big_frame = 1 << 20;
static const size_t small_frame = 48 << 10;

// A tool that stops reading but whose TCP stack answers keeps its connection for longer
// than every limit, and then gets every byte and is heard.
TEST_F(QfUtilPeer, PausedReaderKeepsItsConnection)
{
    const int pause_ms = (int)test_limits.window_ms + 2000;
    for (size_t frame : {big_frame, small_frame}) {
        SCOPED_TRACE(frame == big_frame ? "send waits for room" : "receive follows unacknowledged data");
        isolated_pair tp;
        ASSERT_TRUE(tp.open_isolated(64 << 10)) << tp.error;
        service_side svc(frame);
        svc.start();
        EXPECT_TRUE(tp.window_closed()) << "the peer's window never held the service's data back";
        EXPECT_EQ(svc.sent, frame == small_frame);
        usleep((useconds_t)pause_ms * 1000);  // the paused tool
        EXPECT_FALSE(svc.done) << "the connection ended while the peer was paused";
        EXPECT_GT(tp.unacked(), 0);

        unsigned char word[4];
        std::vector<unsigned char> got(frame);
        EXPECT_TRUE(tp.peer_recv(word, sizeof(word)) && tp.peer_recv(got.data(), got.size()));
        EXPECT_EQ(qf_util_get_le32(word), frame);
        EXPECT_TRUE(got == svc.bytes) << "the frame differs from what was sent";
        const unsigned char cmd[] = {5, 0, 0, 0, 'P', 'w', 'R', 'b', 'T'};
        EXPECT_EQ(send(tp.peer, cmd, sizeof(cmd), 0), (ssize_t)sizeof(cmd));
        if (!service_side::wait_for([&] { return svc.done.load(); }, 10000))
            shutdown(tp.device, SHUT_RDWR);
        svc.thread.join();
        EXPECT_EQ(svc.send_result, (int)frame);
        EXPECT_EQ(svc.recv_result, 9);
        EXPECT_STREQ(svc.command, "PwRbT");
    }
}

struct DeadCase {
    const char *what;
    size_t frame;     // what the service sends before it waits for the peer's frame
    bool down_first;  // the link goes down before the service sends; else once the
                      // peer's window has closed on the frame (or at once, with no frame)
    int limit_ms;     // the limit that watches the wait
};

static const DeadCase dead_cases[] = {
    {"receive with nothing unacknowledged", 0, false, test_keep_total_ms},
    {"receive follows data lost on the link", 64, true, test_keep_total_ms},
    {"send waits for room, its data lost on the link", big_frame, true, test_keep_total_ms},
    {"send waits for room in a closed window", big_frame, false, (int)test_limits.window_ms},
    {"receive follows data a closed window holds", small_frame, false, (int)test_limits.window_ms},
};

// The link goes down: whatever the service waits for fails within the limit that
// watches it.
TEST_F(QfUtilPeer, DeadPeerIsFound)
{
    for (const DeadCase &c : dead_cases) {
        SCOPED_TRACE(c.what);
        isolated_pair tp;
        ASSERT_TRUE(tp.open_isolated(64 << 10)) << tp.error;
        service_side svc(c.frame);
        if (c.down_first) {
            ASSERT_TRUE(tp.take_link_down());
        }
        svc.start();
        if (!c.down_first) {
            EXPECT_TRUE(c.frame == 0 || tp.window_closed());
            ASSERT_TRUE(tp.take_link_down());
        }
        bool found = service_side::wait_for([&] { return svc.done.load(); }, c.limit_ms + test_found_margin_ms);
        EXPECT_TRUE(found) << "the dead peer was not found within its limit";
        if (!found)
            shutdown(tp.device, SHUT_RDWR);
        svc.thread.join();
        EXPECT_EQ(svc.send_result == (int)c.frame, c.frame != big_frame);
        EXPECT_EQ(svc.recv_result, -1);
    }
}

class QfUtilSysfs : public TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        write_node("", "int", "  42\n");
        write_node("", "text", "abc");
        write_node("", "empty", "");
        write_node("", "word", "x1");
    }
};

TEST_F(QfUtilSysfs, ReadsUnderTheEmulatedRoot)
{
    int v = 0;
    EXPECT_EQ(qf_util_sysfs_get_int("/int", &v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(qf_util_sysfs_get_int("/word", &v), -1);
    EXPECT_EQ(qf_util_sysfs_get_int("/missing", &v), -1);

    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(qf_util_sysfs_get_string("/text", buf, 2), 0);
    EXPECT_EQ(std::string(buf, 3), "ab#");  // no terminator is added
    EXPECT_EQ(qf_util_sysfs_get_string("/empty", buf, sizeof(buf)), -1);
    EXPECT_EQ(qf_util_sysfs_get_string("/missing", buf, sizeof(buf)), -1);
}

TEST(QfUtil, MsleepSleepsSecondsAndMilliseconds)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    qf_util_msleep(1500);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double elapsed = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(elapsed, 1.5);
}
