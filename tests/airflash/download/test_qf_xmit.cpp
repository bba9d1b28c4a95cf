// File transfer, on the direct path unless a test says otherwise: packets and their acks, parts of an image, the
// big buffer for a gathered image, and every refused size answered without a byte
// received or written outside its buffer.
#include "emmc_fixture.h"
#include "pit_bytes.h"
#include "tcp_pair.h"

#include "cd_smp.h"
#include "qf_smp.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_xmit.h"

#include <functional>
#include <thread>

namespace {

struct Ack {
    int32_t first, value;
    bool operator==(const Ack &o) const { return first == o.first && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Ack &a)
{
    return os << "{" << a.first << ", " << a.value << "}";
}

int32_t le32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

} // namespace

class QfXmit : public EmmcFixture {
public:
    tcp_pair tp_;
    qf_tarq_session *s_ = nullptr;

    void SetUp() override
    {
        EmmcFixture::SetUp();
        ASSERT_TRUE(tp_.open());
        s_ = qf_tarq_get_session();
        // The direct path: its receive slots come from the flash stage.
        parallel_download_init();
        s_->fallback_mode = 1;
        s_->packet_size = 4096;
        s_->total_size = 0;
        s_->transfer_kind = 0;
        qf_xmit_reset();
    }

    void TearDown() override
    {
        qf_xmit_reset();
        EmmcFixture::TearDown();
    }

    int cmd(int32_t sub, std::initializer_list<int32_t> data)
    {
        tarq_cmd c = {};
        c.id = 102;
        c.sub = sub;
        int i = 0;
        for (int32_t d : data)
            c.data[i++] = d;
        return qf_tarq_cmd_xmit(&c);
    }

    // 102/2 with `bytes` sent in whole packets, the last one padded.
    int data(const std::vector<unsigned char> &bytes, size_t offset, uint32_t length)
    {
        uint32_t packet = (uint32_t)s_->packet_size;
        size_t padded = length == 0 ? packet : (length + packet - 1) / packet * packet;
        std::vector<unsigned char> wire(padded, 0xEE);
        memcpy(wire.data(), bytes.data() + offset, length);
        std::thread sender([&] { (void)!send(tp_.peer, wire.data(), wire.size(), MSG_NOSIGNAL); });
        int r = cmd(2, {(int32_t)length});
        sender.join();
        return r;
    }

    int end(uint32_t part, int id, int last) { return cmd(3, {0, (int32_t)part, 0, 0, id, last}); }

    std::vector<Ack> acks()
    {
        std::string raw = tp_.peer_read(1 << 20);
        std::vector<Ack> out;
        for (size_t i = 0; i + 8 <= raw.size(); i += 8)
            out.push_back({le32((const unsigned char *)raw.data() + i),
                           le32((const unsigned char *)raw.data() + i + 4)});
        return out;
    }
};

TEST_F(QfXmit, PacketsAreAcknowledgedAndPartsLandInOrder)
{
    auto image = fixture_random(10000 + 6000, 21);
    s_->total_size = image.size();
    EXPECT_EQ(0, cmd(0, {}));
    // 10000 bytes in packets of 4096: three packets, the last one padded.
    EXPECT_EQ(0, data(image, 0, 10000));
    EXPECT_EQ(0, end(10000, 4, 0));
    EXPECT_EQ((std::vector<Ack>{{102, 0}, {102, 0}, {0, 0}, {0, 1}, {0, 2}, {102, 0}}), acks());
    // Binary type 1 names the partition in data[6] and the last flag in data[4].
    EXPECT_EQ(0, data(image, 10000, 6000));
    EXPECT_EQ(0, cmd(3, {1, 6000, 0, 0, 1, 0, 4}));
    EXPECT_EQ((std::vector<Ack>{{102, 0}, {0, 0}, {0, 1}, {102, 0}}), acks());
    // The first part ends in a partial sector; the second starts at the next sector.
    std::vector<unsigned char> want(image.begin(), image.begin() + 10000);
    want.resize(10240, 0);
    want.insert(want.end(), image.begin() + 10000, image.end());
    expect_only("MODEM", want);
    EXPECT_EQ(image.size(), s_->flashed_total);
}

TEST_F(QfXmit, RefusedSizesAndCommands)
{
    auto image = fixture_random(8192, 22);
    struct Case {
        const char *what;
        int32_t packet_size;
        int32_t kind;
        std::function<int(QfXmit *)> run;
        std::vector<Ack> want;
    } cases[] = {
        {"packet size 0", 0, 0, [&](QfXmit *t) { return t->cmd(2, {4096}); }, {{-1, -1}, {-1, -1}}},
        {"packet size above the slot", 0x1E00001, 0, [&](QfXmit *t) { return t->cmd(2, {4096}); },
         {{-1, -1}, {-1, -1}}},
        {"data size above the big buffer", 4096, 0,
         [&](QfXmit *t) { return t->cmd(2, {0x8000001}); }, {{-1, -1}, {-1, -1}}},
        {"negative data size", 4096, 0, [&](QfXmit *t) { return t->cmd(2, {-5}); },
         {{-1, -1}, {-1, -1}}},
        // The fit of the padded data is answered after the data command's ack.
        {"padded data above the slot", 0x100000, 0,
         [&](QfXmit *t) { return t->cmd(2, {0x1E00001}); }, {{102, 0}, {-1, -1}, {-1, -1}}},
        {"padded data one packet above the slot", 0x1E00000, 0,
         [&](QfXmit *t) { return t->cmd(2, {0x1E00001}); }, {{102, 0}, {-1, -1}, {-1, -1}}},
        {"compressed on the direct path", 4096, 5, [&](QfXmit *t) { return t->cmd(2, {4096}); },
         {{-1, -1}, {-1, -1}}},
        {"end without data", 4096, 0, [&](QfXmit *t) { return t->end(4096, 4, 1); },
         {{-1, -1}, {-1, -1}}},
        {"part larger than the data", 4096, 0,
         [&](QfXmit *t) { return t->data(image, 0, 4096) || t->end(4097, 4, 1); },
         {{102, 0}, {0, 0}, {-1, -1}, {-1, -1}}},
        {"part size 0", 4096, 0, [&](QfXmit *t) { return t->data(image, 0, 4096) || t->end(0, 4, 1); },
         {{102, 0}, {0, 0}, {-1, -1}, {-1, -1}}},
        {"binary type 2", 4096, 0,
         [&](QfXmit *t) { return t->data(image, 0, 4096) || t->cmd(3, {2, 4096, 0, 0, 4, 1}); },
         {{102, 0}, {0, 0}, {-1, -1}, {-1, -1}}},
        {"partition not in the PIT", 4096, 0,
         [&](QfXmit *t) { return t->data(image, 0, 4096) || t->end(4096, 99, 1); },
         {{102, 0}, {0, 0}, {-1, -1}}},
        {"part larger than the partition", 4096, 0,
         [&](QfXmit *t) { return t->data(image, 0, 8192) || t->end(8192, 11, 1); },
         {{102, 0}, {0, 0}, {0, 1}, {-1, -1}, {-1, -1}}},
        {"sub-command 1", 4096, 0, [&](QfXmit *t) { return t->cmd(1, {}); }, {{-1, -1}}},
        {"sub-command above 7", 4096, 0, [&](QfXmit *t) { return t->cmd(8, {}); }, {{-1, -1}}},
    };
    for (auto &c : cases) {
        s_->packet_size = c.packet_size;
        s_->transfer_kind = c.kind;
        EXPECT_NE(0, c.run(this)) << c.what;
        EXPECT_EQ(c.want, acks()) << c.what;
        expect_untouched();
        qf_xmit_reset();   // the connection ends after every failure
        // The slot came back: the next part goes through.
        s_->packet_size = 4096;
        s_->transfer_kind = 0;
        EXPECT_EQ(0, data(image, 0, 4096)) << c.what;
        acks();
        qf_xmit_reset();
    }
}

// The partition's byte size is taken in 64 bits: 8 GiB and more do not wrap to a
// small size (2^24 sectors would be 0 bytes in 32 bits).
TEST_F(QfXmit, GatheredPartitionOfEightGiBOrMore)
{
    struct pit_entry *e = qf_pit_get_entry(10);
    ASSERT_NE(nullptr, e);
    uint32_t saved = e->sector_count;
    for (uint32_t count : {0x1000000u, 0x1000000u + 8u, 0x2000000u, 0xFFFFFFFFu}) {
        e->sector_count = count;
        EXPECT_EQ(1, check_to_bigbuf(10)) << count;
    }
    e->sector_count = 0x1E00000u / 512;  // exactly a slot: not gathered
    EXPECT_EQ(0, check_to_bigbuf(10));
    e->sector_count = saved;
}

TEST_F(QfXmit, LargeImageIsGatheredInTheBigBuffer)
{
    // The big buffer comes with the TARQ greeting.
    ASSERT_EQ(4, send(tp_.peer, "TARQ", 4, 0));
    ASSERT_EQ(1, qf_init_handler_cmd(tp_.device));
    EXPECT_EQ("LOKE", tp_.peer_read(4));
    ASSERT_NE(nullptr, qf_tarq_get_bigbuf());
    EXPECT_EQ(1, check_to_bigbuf(10));
    EXPECT_EQ(0, check_to_bigbuf(4));
    EXPECT_EQ(0, check_to_bigbuf(99));

    s_->packet_size = 0x100000;
    auto image = fixture_random(0x1E00000 + 0x100000 + 1234, 23);
    s_->total_size = image.size();
    EXPECT_EQ(0, data(image, 0, 0x1E00000));
    EXPECT_EQ(0, end(0x1E00000, 10, 0));
    EXPECT_EQ(1, s_->bigbuf_busy);
    auto before = read_emmc(part("TQV_CP").first * 512ull, 4096);
    EXPECT_EQ(0, memcmp(before.data(), before_.data() + part("TQV_CP").first * 512ull, 4096))
        << "nothing is written before the last part";
    // A part of another partition cannot come between the parts of a gathered image.
    EXPECT_EQ(0, data(image, 0, 4096));
    EXPECT_NE(0, end(4096, 4, 1));
    acks();
    expect_untouched();
    EXPECT_EQ(0, s_->bigbuf_busy);

    // Again, to the end: the whole image is written once.
    EXPECT_EQ(0, data(image, 0, 0x1E00000));
    EXPECT_EQ(0, end(0x1E00000, 10, 0));
    EXPECT_EQ(0, data(image, 0x1E00000, 0x100000));
    EXPECT_EQ(0, end(0x100000, 10, 0));
    EXPECT_EQ(0, data(image, 0x1F00000, 1234));
    EXPECT_EQ(0, end(1234, 10, 1));
    EXPECT_EQ(0, s_->bigbuf_busy);
    EXPECT_EQ(0, s_->bigbuf_offset);
    acks();
    expect_only("TQV_CP", image);

    // A gathered partition's image in a single part is written from its slot.
    auto small = fixture_random(5000, 24);
    EXPECT_EQ(0, data(small, 0, 5000));
    EXPECT_EQ(0, end(5000, 10, 1));
    acks();
    expect_only("TQV_CP", small);

    // Behind a gathered part the room is what the big buffer has left: one packet more
    // is refused after the data command's ack, with nothing received.
    EXPECT_EQ(0, data(image, 0, 0x1E00000));
    EXPECT_EQ(0, end(0x1E00000, 10, 0));
    acks();
    EXPECT_NE(0, cmd(2, {(int32_t)(QF_BIGBUF_SIZE - 0x1E00000 + 1)}));
    EXPECT_EQ((std::vector<Ack>{{102, 0}, {-1, -1}, {-1, -1}}), acks());
    EXPECT_EQ(0x1E00000, s_->bigbuf_offset);
    qf_xmit_reset();
    expect_only("TQV_CP", small);

    // A new download (100/0) in the middle of a gathered image: the next image starts
    // at the start of the big buffer.
    EXPECT_EQ(0, data(small, 0, 4096));
    EXPECT_EQ(0, end(4096, 10, 0));
    qf_smp_reset_writer();
    EXPECT_EQ(0, s_->bigbuf_offset);
    EXPECT_EQ(0, s_->bigbuf_busy);
    EXPECT_EQ(0, data(image, 0, 0x1E00000));
    EXPECT_EQ(0, end(0x1E00000, 10, 0));
    EXPECT_EQ(0, data(image, 0x1E00000, 0x100000 + 1234));
    EXPECT_EQ(0, end(0x100000 + 1234, 10, 1));
    acks();
    expect_only("TQV_CP", image);

    // The end of the session (103/0) in the middle of a gathered image: the big buffer
    // goes, and no gather keeps pointing into it. The accepted part was never written,
    // so the end fails and the download stays marked as under way.
    EXPECT_EQ(0, data(small, 0, 4096));
    EXPECT_EQ(0, end(4096, 10, 0));
    EXPECT_NE(0, s_->bigbuf_offset);
    EXPECT_EQ(1, param_byte(16));
    tarq_cmd close = {};
    close.id = 103;
    EXPECT_EQ(-1, qf_tarq_handle_cmd((const char *)&close));
    EXPECT_EQ((std::vector<Ack>{{102, 0}, {0, 0}, {102, 0}, {103, -1}, {-1, -1}}), acks());
    EXPECT_EQ(nullptr, qf_tarq_get_bigbuf());
    EXPECT_EQ(0, s_->bigbuf_offset);
    EXPECT_EQ(0, s_->bigbuf_busy);
    EXPECT_EQ(1, param_byte(16));
    expect_only("TQV_CP", image);
}

TEST_F(QfXmit, AnEndedConnectionLeavesNoImageBehind)
{
    auto a = fixture_random(8192, 25);
    EXPECT_EQ(0, data(a, 0, 4096));
    EXPECT_EQ(0, end(4096, 4, 0));
    qf_xmit_reset();
    EXPECT_EQ(0u, s_->flashed_total);
    // The next connection's image starts at the partition's first sector.
    auto b = fixture_random(4096, 26);
    EXPECT_EQ(0, data(b, 0, 4096));
    EXPECT_EQ(0, end(4096, 4, 1));
    acks();
    expect_only("MODEM", b);
}

// Entry 21 is named by 31 characters, entry 22 by the same 31 and one more, which
// fills the PIT's field with no NUL behind it. A part sent to either lands in that
// partition alone, on the direct path and through both pipeline stages.
TEST_F(QfXmit, NamesThatDifferInTheLastOfThirtyTwoCharactersReachTheirOwnPartition)
{
    const std::string name31 = "PARTITION_NAME_OF_31_CHARACTERS";
    const std::string name32 = name31 + "X";
    ASSERT_EQ(31u, name31.size());
    const uint32_t first21 = 110000, first22 = 110256, sectors = 256;  // free sectors
    std::vector<unsigned char> t = read_emmc(PIT_SECTOR * 512ull, PIT_TABLE_SIZE);
    size_t i21 = pitb::count(t), i22 = i21 + 1;
    pitb::set_count(t, (uint32_t)i22 + 1);
    pitb::set_id(t, i21, 21);
    pitb::set_name(t, i21, name31.c_str());
    pitb::set_first(t, i21, first21);
    pitb::set_sectors(t, i21, sectors);
    pitb::set_id(t, i22, 22);
    pitb::set_name(t, i22, name32.c_str());
    pitb::set_first(t, i22, first22);
    pitb::set_sectors(t, i22, sectors);
    write_emmc(PIT_SECTOR * 512ull, t.data(), t.size());
    ASSERT_EQ(0, qf_pit_init());

    struct {
        bool pipeline;
        int id;
        uint32_t first;
    } cases[] = {
        {false, 22, first22}, {false, 21, first21}, {true, 22, first22}, {true, 21, first21},
    };
    unsigned seed = 40;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.pipeline ? "pipeline" : "direct path") + ", id " +
                     std::to_string(c.id));
        if (c.pipeline) {
            compressed_download_init();  // the flash stage came with SetUp
            s_->fallback_mode = 0;
        }
        before_ = read_emmc(0, FIXTURE_EMMC_BYTES);
        auto image = fixture_random(0x10000, seed++);
        EXPECT_EQ(0, data(image, 0, (uint32_t)image.size()));
        EXPECT_EQ(0, end((uint32_t)image.size(), c.id, 1));
        // What 103/0 waits for: both stages have written what was queued.
        EXPECT_EQ(0, cd_notify_download_complete());
        EXPECT_EQ(0, qf_notify_download_complete());
        EXPECT_EQ(Ack({102, 0}), acks().back());
        auto now = read_emmc(0, FIXTURE_EMMC_BYTES);
        uint64_t start = c.first * 512ull;
        EXPECT_EQ(0, memcmp(now.data() + start, image.data(), image.size()));
        EXPECT_EQ(0u, changed_outside(now, {{start, sectors * 512ull}}));
    }
    s_->fallback_mode = 1;
}
