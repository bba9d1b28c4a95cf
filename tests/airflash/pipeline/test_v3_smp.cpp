// The pipeline layer, on the flash stage registered with a small buffer and a write
// callback of the test's own: registration, round-robin slots, error hand-over.
#include "qf_smp.h"
#include "v3_smp.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

// The slot count follows from total_size / slot_size, so g_buffer with its 4 * 4096 bytes has room
// for at most four slots.
#define TEST_SLOT 4096u

static unsigned char g_buffer[4 * TEST_SLOT];

// The write callback: counts calls, waits while the gate is shut, fails on request.
static std::mutex g_gate_lock;
static std::condition_variable g_gate_cv;
// Read and written under g_gate_lock; the atomics below need no lock.
static bool g_gate_open = true;
static std::atomic<int> g_writes{0};
// 0 lets writes succeed; another value makes each write fail and travels to the pusher in the
// packet's value.
static std::atomic<int> g_fail_value{0};

// Runs as the stage's write callback. It blocks on the gate first, so a shut gate keeps the slot
// being written busy. A failure is reported by filling the packet and returning 1; on success the
// packet is left untouched.
static int test_write(void *, void *error_packet)
{
    {
        std::unique_lock<std::mutex> lk(g_gate_lock);
        g_gate_cv.wait(lk, [] { return g_gate_open; });
    }
    // Counted after the gate but before the outcome is chosen, so a failing write counts too and a
    // write still held back does not.
    g_writes++;
    int value = g_fail_value.load();
    if (value == 0)
        return 0;
    struct v3_smp_error_packet *p = (struct v3_smp_error_packet *)error_packet;
    p->source = 0;
    p->value = value;
    return 1;
}

// The flag changes under the lock the waiter uses for its predicate, so a writer about to wait
// cannot miss the wake-up.
static void set_gate(bool open)
{
    std::lock_guard<std::mutex> lk(g_gate_lock);
    g_gate_open = open;
    g_gate_cv.notify_all();
}

// Adapts v3_smp_wait_complete() to the argument-free complete callback by handing it the stage's
// own two status functions.
static int test_complete(void)
{
    return v3_smp_wait_complete(qf_v3_smp_flash_completed, qf_are_there_any_error_packet);
}

// Builds a full registration with total / TEST_SLOT slots: 3 * 4096 gives three, 4 * 4096 gives
// four. The total must stay within g_buffer.
static struct v3_smp_param small_param(uint32_t total)
{
    struct v3_smp_param p = {};
    p.buffer = g_buffer;
    p.total_size = total;
    p.request_size = sizeof(struct v3_smp_request);
    p.error_size = sizeof(struct v3_smp_error_packet);
    p.slot_size = TEST_SLOT;
    p.create_thread = boot_thread;
    p.write = test_write;
    p.complete = test_complete;
    p.get_buffer = get_buffer_pointer;
    p.get_size = get_flash_data_size;
    p.work = flash_data_from_v3_smp_layer;
    return p;
}

// Pushes 16 bytes of the slot under the name RAW and checks the immediate answer. A failure of the
// write itself comes later, through another push or a status call.
static void push_part(void *slot, int expect)
{
    struct v3_smp_request req = {};
    v3_smp_request_set_name(&req, "RAW");
    req.buffer = (unsigned char *)slot;
    req.length = 16;
    struct v3_smp_error_packet packet = {0, 0};
    EXPECT_EQ(qf_push_data_to_v3smp_layer(&req, &packet), expect);
}

// Every test begins with the stage unregistered and the callback writing, as a fresh
// process has them, and leaves them so.
class V3Smp : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        // A test that stopped with the gate shut may leave a writer waiting in test_write(); it
        // has to be let go before the stage is unregistered.
        set_gate(true);
        g_fail_value = 0;
        qf_v3_smp_unregister();
        // Cleared after the gate has opened, because a write let through there still raises the
        // count.
        g_writes = 0;
    }
};

TEST_F(V3Smp, UnregisteredStageAnswers13AndGivesNoSlot)
{
    struct v3_smp_request req = {};
    struct v3_smp_error_packet packet = {};
    EXPECT_EQ(qf_get_new_buffer_from_v3smp(), nullptr);
    EXPECT_EQ(qf_push_data_to_v3smp_layer(&req, &packet), V3_SMP_ERR_UNREGISTERED);
    EXPECT_EQ(qf_v3_smp_flash_completed(), V3_SMP_ERR_UNREGISTERED);
    EXPECT_EQ(qf_notify_download_complete_to_v3smp(), V3_SMP_ERR_UNREGISTERED);
}

TEST_F(V3Smp, ThreeSlotsAreRefusedThenFourRegisterOnce)
{
    // 12288 / 4096 gives three slots, one too few. The refusal leaves the stage unregistered, as
    // the next registration returning 0 shows.
    struct v3_smp_param three = small_param(3 * TEST_SLOT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(v3_smp_register(&three), V3_SMP_ERR_FEW_SLOTS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[QF_SMP][v3_smp_post_init(351)]:nslot = 3"), std::string::npos) << out;
    EXPECT_NE(out.find("[QF_SMP][v3_smp_register(433)]: v3_smp_init failed with ret = 5"),
              std::string::npos) << out;

    struct v3_smp_param four = small_param(4 * TEST_SLOT);
    EXPECT_EQ(v3_smp_register(&four), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(v3_smp_register(&four), V3_SMP_ERR_REGISTERED);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("v3_smp_init failed"), std::string::npos) << out;

    struct v3_smp_request req = {};
    EXPECT_EQ(qf_push_data_to_v3smp_layer(&req, nullptr), V3_SMP_ERR_NO_PACKET);
    struct v3_smp_error_packet packet = {};
    EXPECT_EQ(qf_push_data_to_v3smp_layer(nullptr, &packet), V3_SMP_ERR_NO_REQUEST);
    // A slot is found by its exact start address; one byte past the start of slot 0 matches none.
    EXPECT_EQ(qf_release_buffer_in_v3_smp(g_buffer + 1), V3_SMP_ERR_NO_SLOT);
}

TEST_F(V3Smp, FifthTakeWaitsUntilTheWorkerReleasesTheFirstSlot)
{
    struct v3_smp_param p = small_param(4 * TEST_SLOT);
    ASSERT_EQ(v3_smp_register(&p), 0);
    // The gate must be shut before the first push, or the worker could release slot 0 while the
    // loop is still taking the others.
    set_gate(false);
    void *slots[4];
    for (int i = 0; i < 4; i++) {
        slots[i] = qf_get_new_buffer_from_v3smp();
        EXPECT_EQ(slots[i], g_buffer + i * TEST_SLOT);
        push_part(slots[i], 0);
    }
    std::atomic<void *> fifth{nullptr};
    // The fifth take blocks, so it runs on its own thread while this one keeps control of the
    // gate.
    std::thread taker([&] { fifth = qf_get_new_buffer_from_v3smp(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fifth.load(), nullptr);  // every slot is still being written
    set_gate(true);
    taker.join();
    // With four slots the fifth take goes round to index 0. The join above guarantees that the
    // result has been stored.
    EXPECT_EQ(fifth.load(), slots[0]);
    // This slot was taken but not pushed, so no write will give it back and the test does so
    // itself. The count below therefore stays at 4.
    EXPECT_EQ(qf_release_buffer_in_v3_smp(fifth.load()), 0);
    EXPECT_EQ(qf_notify_download_complete_to_v3smp(), 0);
    EXPECT_EQ(g_writes.load(), 4);
}

TEST_F(V3Smp, AnErrorReachesThePusherOnceAndTheStageKeepsReleasingSlots)
{
    struct v3_smp_param p = small_param(4 * TEST_SLOT);
    ASSERT_EQ(v3_smp_register(&p), 0);
    g_fail_value = -5;
    push_part(qf_get_new_buffer_from_v3smp(), 0);
    // The push returned 0 before the write ran. The loop yields until the stage reports something
    // other than 0, by which time the failed write is known and the next push can collect it.
    while (qf_v3_smp_flash_completed() == 0)
        sched_yield();

    struct v3_smp_request req = {};
    req.buffer = (unsigned char *)qf_get_new_buffer_from_v3smp();
    struct v3_smp_error_packet packet = {0, 0};
    EXPECT_EQ(qf_push_data_to_v3smp_layer(&req, &packet), 1);
    EXPECT_EQ(packet.value, -5);
    // Failed: the stage writes nothing more, but every slot comes back.
    for (int i = 0; i < 8; i++)
        push_part(qf_get_new_buffer_from_v3smp(), 0);
    // Eight takes from four slots go round twice, so a slot that was not released would have
    // blocked the loop above.
    EXPECT_EQ(qf_notify_download_complete_to_v3smp(), 0);
    EXPECT_EQ(g_writes.load(), 1);
    // The push that returned 1 has already taken the packet, so no error is left to report.
    EXPECT_EQ(qf_are_there_any_error_packet(&packet), 0);
}

// The scheduler state letter of this process's thread named `name`, or 0 when none.
static char thread_state(const char *name)
{
    // Linux lists one directory per thread here. The walk stops at the first thread whose name
    // matches and whose state could be read; a thread that ends meanwhile just fails to open.
    DIR *d = opendir("/proc/self/task");
    char state = 0;
    struct dirent *e;
    while (d != NULL && state == 0 && (e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.')
            continue;
        std::string task = std::string("/proc/self/task/") + e->d_name;
        char comm[32] = {0};
        FILE *f = fopen((task + "/comm").c_str(), "r");
        // comm holds the name and a newline. Requiring the newline right after the name makes the
        // match exact: "qf_smp" does not match a thread called "qf_smp2".
        bool match = f != NULL && fgets(comm, sizeof(comm), f) != NULL &&
                     strncmp(comm, name, strlen(name)) == 0 && comm[strlen(name)] == '\n';
        if (f != NULL)
            fclose(f);
        f = match ? fopen((task + "/stat").c_str(), "r") : NULL;
        char line[512] = {0};
        if (f != NULL && fgets(line, sizeof(line), f) != NULL) {
            // A line such as "123 (qf_smp) S 1" has its state two characters after the last
            // closing bracket. Searching from the end also copes with brackets inside the name.
            const char *close = strrchr(line, ')');  // the name may hold blanks
            if (close != NULL && close[1] == ' ')
                state = close[2];
        }
        if (f != NULL)
            fclose(f);
    }
    if (d != NULL)
        closedir(d);
    return state;
}

TEST_F(V3Smp, AnIdleWorkerSleepsRatherThanSpins)
{
    struct v3_smp_param p = small_param(4 * TEST_SLOT);
    ASSERT_EQ(v3_smp_register(&p), 0);
    push_part(qf_get_new_buffer_from_v3smp(), 0);
    // The part must be finished first, so that a sleeping state seen below belongs to an idle
    // worker and not to one in the middle of a write.
    ASSERT_EQ(qf_notify_download_complete_to_v3smp(), 0);
    // A polling worker is always runnable; one that backs off is mostly asleep.
    char state = 0;
    // Samples until the first 'S', for at least 20000 * 100 microseconds, or 2 seconds, before
    // giving up.
    for (int i = 0; i < 20000 && state != 'S'; i++) {
        state = thread_state("qf_smp");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(state, 'S');
    // Still awake enough to take the next part.
    push_part(qf_get_new_buffer_from_v3smp(), 0);
    EXPECT_EQ(qf_notify_download_complete_to_v3smp(), 0);
    EXPECT_EQ(g_writes.load(), 2);
}
