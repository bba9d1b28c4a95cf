// Text commands and the token-service messages, seen from the token service's side:
// requests are opened with openssl (RSA-OAEP, AES-128/256-CTR, SHA-256), e-tokens and
// time messages are made with openssl from tokens of the test builder, and every
// command runs through zv_lite_qte_command over an emulated steady area.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <velmora2lite/zv_lite.h>

#include "zv_fixture.h"
#include "zv_legacy.h"
#include "zv_priority.h"
#include "zv_qte.h"

using zvt::Bytes;

namespace {

const char kDid[] = "15ABCDEF01234511";
const char kTokenId[] = "TOKENID-01234567";  // the builder's default token id
const char kTail[] = "\r\n\r\nOK\r\n";

// ---- emulated steady area -------------------------------------------------------

struct Area {
    unsigned char token[ZV_TOKEN_AREA_SIZE];
    unsigned char install_record[32];
    unsigned char priority[25];
    unsigned char marker[3];
    std::vector<int> ops;
};
Area *g_area;

int area_io(int op, unsigned char *buf)
{
    g_area->ops.push_back(op);
    unsigned char *records[] = {g_area->token, g_area->install_record, g_area->priority, g_area->marker};
    size_t sizes[] = {sizeof g_area->token, 32, 25, 3};
    if (op < 1 || op > 8)
        return -1;
    int i = (op - 1) / 2;
    if (op % 2 == 1)
        memcpy(buf, records[i], sizes[i]);
    else
        memcpy(records[i], buf, sizes[i]);
    return 0;
}

// ---- real tools -----------------------------------------------------------------

std::string pki(const std::string &name)
{
    return zvt::pki_dir() + "/" + name;
}

Bytes bytes_of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

std::string text_of(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// Writes `in`, runs `command` (reading in.bin, writing out.bin) and returns out.bin.
Bytes tool(const Bytes &in, const std::string &command)
{
    zvt::write_file(zvt::work_path("in.bin"), in);
    unlink(zvt::work_path("out.bin").c_str());
    EXPECT_EQ(0, zvt::run(command)) << command;
    return zvt::read_file(zvt::work_path("out.bin"));
}

std::string b64(const Bytes &data)
{
    return text_of(tool(data, "base64 -w0 in.bin > out.bin"));
}

Bytes unb64(const std::string &text)
{
    return tool(bytes_of(text), "base64 -d in.bin > out.bin");
}

std::string sha256_hex(const std::string &text)
{
    return text_of(tool(bytes_of(text), "openssl dgst -sha256 -r in.bin | cut -c1-64 | tr -d '\\n' > out.bin"));
}

Bytes ctr(const char *cipher, const std::string &key_hex, const Bytes &iv, const Bytes &data)
{
    return tool(data, std::string("openssl enc -") + cipher + " -K " + key_hex + " -iv " + zvt::hex(iv) +
                          " -in in.bin -out out.bin");
}

std::string wb_key(int set)
{
    std::string key = zvt::capture("cat '" ZV_DEV_DIR "/wb" + std::to_string(set) + ".key'");
    key.erase(key.find_last_not_of("\n") + 1);
    return key;
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = text.find(separator, start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

// "01:" + fields, each followed by ':', then the SHA-256 of all that in hex and ':'.
std::string params(const std::vector<std::string> &fields, bool upper = false)
{
    std::string body = "01:";
    for (const auto &f : fields)
        body += f + ":";
    std::string digest = sha256_hex(body);
    if (upper)
        for (auto &c : digest)
            c = (char)toupper((unsigned char)c);
    return body + digest + ":";
}

Bytes slice(const Bytes &b, size_t at, size_t n)
{
    return Bytes(b.begin() + (long)at, b.begin() + (long)(at + n));
}

// ---- fixture --------------------------------------------------------------------

struct Qte : ::testing::Test {
    char out[ZV_LITE_REPLY_MAX];
    int out_len = -1;
    Bytes cert;

    void SetUp() override
    {
        if (!ZV_DEV_ANCHOR || !ZV_DEV_WB)
            GTEST_SKIP() << "built with deployment data: no development CA or cipher keys";
        ASSERT_FALSE(zvt::pki_dir().empty());
        g_area = new Area();
        cert = zvt::read_file(pki("srv_ds.der"));
    }
    void TearDown() override
    {
        delete g_area;
        g_area = nullptr;
    }

    std::string run(const std::string &cmd)
    {
        out_len = -1;
        g_area->ops.clear();
        EXPECT_EQ(0, zv_lite_qte_command(cmd.data(), (int)cmd.size(), "QT-5100", kDid, out, &out_len, area_io));
        std::string reply = out_len < 0 ? "" : std::string(out, (size_t)out_len);
        std::string echo = "AT+VELMORAS=" + cmd + "\r\n";
        EXPECT_EQ(echo, reply.substr(0, echo.size()));
        EXPECT_EQ(kTail, reply.size() >= 8 ? reply.substr(reply.size() - 8) : reply);
        // The answer alone: from "+VELMORAS:" to the tail.
        return reply.size() >= echo.size() + 8 ? reply.substr(echo.size(), reply.size() - echo.size() - 8) : "";
    }

    void store(const Bytes &image)
    {
        Bytes area = zvt::token_area(image);
        memcpy(g_area->token, area.data(), area.size());
    }
};

// What the token service learns from a request envelope.
struct Opened {
    Bytes esk, erm, session_iv, session_key;
    std::string plain;
    std::vector<std::string> envelope;
};

Opened open_envelope(const std::string &answer, const std::string &head)
{
    Opened o;
    EXPECT_EQ(head, answer.substr(0, head.size())) << answer;
    o.envelope = split(answer.substr(head.size()), ':');
    EXPECT_EQ(9u, o.envelope.size());  // eight fields, each followed by ':'
    if (o.envelope.size() != 9)
        return o;
    EXPECT_EQ("01", o.envelope[0]);
    EXPECT_EQ("", o.envelope[8]);
    o.esk = unb64(o.envelope[3]);
    o.erm = unb64(o.envelope[6]);
    EXPECT_EQ(std::to_string(o.esk.size()), o.envelope[1]);
    EXPECT_EQ(std::to_string(o.envelope[3].size()), o.envelope[2]);
    EXPECT_EQ(std::to_string(o.erm.size()), o.envelope[4]);
    EXPECT_EQ(std::to_string(o.envelope[6].size()), o.envelope[5]);

    Bytes wrapped = tool(o.esk, "openssl pkeyutl -decrypt -inkey '" + pki("srv_ds.key") +
                                    "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1"
                                    " -pkeyopt rsa_mgf1_md:sha1 -in in.bin -out out.bin");
    EXPECT_EQ(64u, wrapped.size());
    if (wrapped.size() != 64)
        return o;
    Bytes session = ctr("aes-128-ctr", wb_key(1), slice(wrapped, 0, 16), slice(wrapped, 16, 48));
    o.session_iv = slice(session, 0, 16);
    o.session_key = slice(session, 16, 32);
    o.plain = text_of(ctr("aes-256-ctr", zvt::hex(o.session_key), o.session_iv, o.erm));
    Bytes esk_erm = o.esk;
    esk_erm.insert(esk_erm.end(), o.erm.begin(), o.erm.end());
    EXPECT_EQ(b64(tool(esk_erm, "openssl dgst -sha256 -binary in.bin > out.bin")), o.envelope[7]);
    return o;
}

// ---- parameter grammar -----------------------------------------------------------

TEST(QteParams, FieldCountsLimitsDigitsAndDigest)
{
    const std::string iv24 = "AAAAAAAAAAAAAAAAAAAAAA==";
    std::string ok3 = params({"123", iv24, "123456", "QUJD"});
    std::string no_colon = params({"body", "2", "abcd"});
    no_colon.pop_back();
    std::string bad_digest = ok3;
    bad_digest[bad_digest.size() - 2] = bad_digest[bad_digest.size() - 2] == '0' ? '1' : '0';
    std::string cert1800(1800, 'a');
    const struct {
        const char *what;
        int type;
        std::string text;
        int code;
    } cases[] = {
        {"install fields", 3, ok3, 0},
        {"upper-case digest", 3, params({"123", iv24, "123456", "QUJD"}, true), 0},
        {"digest off by one digit", 3, bad_digest, ZV_CODE(0x49, 0x16)},
        {"letter in a digits field", 3, params({"1a", iv24, "123456", "QUJD"}), ZV_CODE(0x49, 0x14)},
        {"digits field too long", 3, params({"1234", iv24, "123456", "QUJD"}), ZV_CODE(0x49, 0x13)},
        {"empty fields pass", 3, params({"", "", "", ""}), 0},
        {"digest without its ':'", 2, no_colon, ZV_CODE(0x49, 0x12)},
        {"certificate length is a number", 2, params({"body", "0900", cert1800}), 0},
        {"certificate length differs", 2, params({"body", "899", cert1800}), ZV_CODE(0x49, 0x18)},
        {"empty field beyond the count", 3, ok3 + ":", 0},
        {"filled field beyond the count", 3, ok3 + "x:", ZV_CODE(0x49, 0x13)},
        {"eleven fields, the most a type defines", 3, ok3 + ":::::", 0},
        {"a twelfth field", 3, ok3 + "::::::", ZV_CODE(0x49, 0x1D)},
        {"more fields than the parser holds", 3, ok3 + "::::::::", ZV_CODE(0x49, 0x1D)},
        {"too short", 2, "3", ZV_CODE(0x48, 0x10)},
        {"other version", 2, "02:body:2:abcd:", ZV_CODE(0x48, 0x11)},
        {"line end cuts the text", 3, params({"123", iv24, "123456", "QUJD"}) + "\r\nrest", 0},
    };
    for (const auto &c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        EXPECT_EQ(c.code, zv_qte_init(c.type, text.data())) << c.what;
    }
    zv_qte_release_params();
}

// ---- framing of the simple answers ----------------------------------------------

TEST_F(Qte, SimpleAnswersAndInCommandFailures)
{
    EXPECT_EQ("+VELMORAS:1,OK", run("1,3,1"));
    EXPECT_EQ("+VELMORAS:1,OK", run("1,3,1 and more"));
    EXPECT_EQ("+VELMORAS:7,NG,ERROR_INTERNAL,F04A0017", run("7,7"));
    // The entry point hands no keeping item to "0,4,".
    EXPECT_EQ("+VELMORAS:0,NG,ERROR_INTERNAL,F04A0019",
              run("0,4," + params({"001", "AAAAAAAAAAAAAAAAAAAAAA==", "1", "QUJD"})));
    EXPECT_EQ("+VELMORAS:0,NG,ERROR_INTERNAL,F0490012", run("0,1,01:x:"));
}

// ---- token request, install, information, delete -----------------------------------

struct Service : Qte {
    // A "0,1," run; returns what the service learns, fields of the plain message split.
    Opened token_request(std::vector<std::string> *plain_fields, std::string *prefix_body)
    {
        std::vector<std::string> fields = {"body1", "ab1", "c", "20240101", "20240102", "x", "y",
                                           std::to_string(cert.size()), zvt::hex(cert)};
        *prefix_body = "body1:ab1:c:20240101:20240102:x:y";
        Opened o = open_envelope(run("0,1," + params(fields)), "+VELMORAS:0,OK,");
        EXPECT_EQ(*prefix_body + ":", o.plain.substr(0, prefix_body->size() + 1));
        *plain_fields = split(o.plain.substr(prefix_body->size() + 1), ':');
        return o;
    }
    std::string install_command(const Bytes &image, const Bytes &key)
    {
        Bytes rx_iv = zvt::random_bytes(16, 77);
        Bytes etoken = ctr("aes-256-ctr", zvt::hex(key), rx_iv, image);
        return "0,2," + params({"001", b64(rx_iv), "000001", b64(etoken)});
    }
};

TEST_F(Service, TokenRequestOpensWithOpensslAndCarriesTheDevice)
{
    std::vector<std::string> f;
    std::string body;
    Opened o = token_request(&f, &body);
    EXPECT_EQ("256", o.envelope[1]);
    EXPECT_EQ("344", o.envelope[2]);
    ASSERT_EQ(17u, f.size());  // 16 fields after the prefix body, then the text after the last ':'
    EXPECT_EQ(kDid, f[0]);
    EXPECT_EQ("ffffffffffffff0", f[1]);
    EXPECT_EQ("QT-5100", f[2]);
    EXPECT_EQ(32u, unb64(f[3]).size());  // nonce
    EXPECT_EQ(32u, unb64(f[4]).size());  // iin
    EXPECT_EQ("MST", f[5]);
    EXPECT_EQ("ANDROID", f[6]);
    EXPECT_EQ(std::string(2, '\0'), f[7]);
    for (int i : {8, 9, 10, 11, 15})
        EXPECT_EQ("", f[(size_t)i]) << i;
    EXPECT_EQ(std::string(8, '\0'), f[12]);
    EXPECT_EQ("0", f[13]);
    EXPECT_EQ("0", f[14]);

    // A second request draws new keys, nonce and iin.
    std::vector<std::string> g;
    Opened p = token_request(&g, &body);
    EXPECT_NE(o.session_key, p.session_key);
    EXPECT_NE(o.session_iv, p.session_iv);
    ASSERT_EQ(17u, g.size());
    EXPECT_NE(f[3], g[3]);
    EXPECT_NE(f[4], g[4]);
}

TEST_F(Service, EtokenInstallsIsReportedAndServesOneAttempt)
{
    std::vector<std::string> f;
    std::string body;
    Opened o = token_request(&f, &body);
    ASSERT_EQ(17u, f.size());
    Bytes nonce = unb64(f[3]), iin = unb64(f[4]);
    // A server certificate with a UID, which the information line names.
    std::string ca = std::string(ZV_DEV_DIR) + "/ca";
    ASSERT_EQ(0, zvt::run("openssl req -newkey rsa:2048 -nodes -keyout uid.key -subj '/CN=Velmora/UID=srv:1:2'"
                          " -out uid.csr && echo keyUsage=critical,digitalSignature > uid.ext && openssl x509"
                          " -req -in uid.csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAserial uid.srl -CAcreateserial -days 30"
                          " -extfile uid.ext -outform DER -out uid.der"));
    Bytes image = zvt::make_token("--cert '" + zvt::work_path("uid.der") + "' --key '" + zvt::work_path("uid.key") +
                                  "' --type RMA --did " + std::string(kDid) + " --nonce " + zvt::hex(nonce));
    ASSERT_FALSE(image.empty());
    std::string cmd = install_command(image, o.session_key);

    EXPECT_EQ(std::string("+VELMORAS:0,OK,") + kTokenId + ":" + kDid + ":", run(cmd));
    // Install record, marker, then the token; each write once.
    EXPECT_EQ((std::vector<int>{ZV_IO_WRITE_INSTALL_RECORD, ZV_IO_WRITE_MARKER, ZV_IO_WRITE_TOKEN}), g_area->ops);
    EXPECT_EQ(iin, Bytes(g_area->install_record, g_area->install_record + 32));
    EXPECT_EQ(0, memcmp(g_area->marker, "INS", 3));
    EXPECT_EQ(0, memcmp(g_area->token, zvt::token_area(image).data(), ZV_TOKEN_AREA_SIZE));

    // The kept item is gone: the same e-token decrypts to garbage now.
    std::string again = run(cmd);
    EXPECT_EQ(0u, again.find("+VELMORAS:0,NG,ERROR_INTERNAL,")) << again;
    EXPECT_EQ((std::vector<int>{}), g_area->ops);
    EXPECT_EQ(0, memcmp(g_area->token, zvt::token_area(image).data(), ZV_TOKEN_AREA_SIZE));

    std::string info = run("9,0");
    EXPECT_EQ(0u, info.find(std::string("+VELMORAS:9,OK,01,") + kTokenId)) << info;
}

TEST_F(Service, EtokenOfAnotherRequestIsRefused)
{
    std::vector<std::string> f;
    std::string body;
    Opened o = token_request(&f, &body);
    ASSERT_EQ(17u, f.size());
    Bytes other_nonce = zvt::random_bytes(32, 5);
    Bytes image = zvt::make_token("--cert srv_ds.der --key srv_ds.key --did " + std::string(kDid) +
                                  " --nonce " + zvt::hex(other_nonce));
    EXPECT_EQ("+VELMORAS:0,NG,ERROR_INTERNAL,F0370014", run(install_command(image, o.session_key)));
    EXPECT_EQ((std::vector<int>{}), g_area->ops);
    EXPECT_EQ(0, memcmp(g_area->marker, "\0\0\0", 3));
}

TEST_F(Service, DeleteRequestSendsTheInstallRecordAfterTheWipe)
{
    Bytes image = zvt::make_token("--cert srv_ds.der --key srv_ds.key --did " + std::string(kDid));
    store(image);
    Bytes iin = zvt::random_bytes(32, 6);
    memcpy(g_area->install_record, iin.data(), 32);
    std::string answer = run("0,0," + params({"del-body", std::to_string(cert.size()), zvt::hex(cert)}));
    EXPECT_EQ((std::vector<int>{ZV_IO_READ_INSTALL_RECORD, ZV_IO_READ_TOKEN, ZV_IO_WRITE_TOKEN, ZV_IO_WRITE_MARKER}),
              g_area->ops);
    EXPECT_EQ(0, memcmp(g_area->marker, "DEL", 3));
    EXPECT_EQ(0, memcmp(g_area->install_record, iin.data(), 32));  // left in place
    Opened o = open_envelope(answer, "+VELMORAS:0,OK,");
    EXPECT_EQ("del-body:" + std::string(kTokenId) + ":" + kDid + ":ffffffffffffff0:QT-5100:" + b64(iin) + ":",
              o.plain);
}

// ---- priority time ------------------------------------------------------------------

TEST_F(Qte, PriorityTimeCountsPerTokenUpToFive)
{
    store(zvt::make_token("--cert srv_ds.der --key srv_ds.key --did " + std::string(kDid) + " --expiry 20301231"));
    EXPECT_EQ("+VELMORAS:1,OK,20301231,20301231,NONE,0", run("1,2,0"));
    for (int count = 1; count <= 5; count++) {
        EXPECT_EQ("+VELMORAS:2,OK,20301231," + std::to_string(count), run("2,2,20301231"));
        EXPECT_EQ(ZV_IO_WRITE_PRIORITY_TIME, g_area->ops.back());
    }
    EXPECT_EQ("+VELMORAS:2,NOK,EXCEEDED", run("2,2,20301231"));
    EXPECT_NE(ZV_IO_WRITE_PRIORITY_TIME, g_area->ops.back());
    EXPECT_EQ(5, g_area->priority[24]);
    EXPECT_EQ(0, memcmp(g_area->priority + 8, kTokenId, 16));

    // Another token's record is replaced with the count 1.
    memcpy(g_area->priority + 8, "SOMEOTHERTOKENID", 16);
    EXPECT_EQ("+VELMORAS:2,OK,20300601,1", run("2,2,20300601"));
    EXPECT_EQ("+VELMORAS:1,OK,20300601,20301231,20300601,1", run("1,2,0"));
}

TEST_F(Qte, PriorityTimeRefusals)
{
    store(zvt::make_token("--cert srv_ds.der --key srv_ds.key --did " + std::string(kDid) + " --expiry 20301231"));
    EXPECT_EQ("+VELMORAS:2,NOK,BEYOND_GENERAL,20301231", run("2,2,20310101"));
    EXPECT_EQ("+VELMORAS:2,NOK,ERROR_INTERNAL,F04F0013", run("2,2,2030A231"));
    EXPECT_EQ("+VELMORAS:2,NOK,ERROR_INTERNAL,F04F0012", run("2,2,"));

    memset(g_area->token, 0, sizeof g_area->token);
    EXPECT_EQ("+VELMORAS:2,NOK,NO_TOKEN", run("2,2,20301231"));
    EXPECT_EQ("+VELMORAS:1,NOK,NO_TOKEN", run("1,2,0"));

    store(zvt::make_token("--cert srv_ds.der --key srv_ds.key --did 15ABCDEF0123456X"));
    EXPECT_EQ("+VELMORAS:2,NOK,ERROR_INTERNAL,F04F0016", run("2,2,20301231"));
    EXPECT_EQ("+VELMORAS:1,NOK,ERROR_INTERNAL,F0500010", run("1,2,0"));
}

// ---- time message -----------------------------------------------------------------------

struct TimeMessage : Qte {
    zv_context_t *ctx = nullptr;
    Bytes kept_nonce = zvt::random_bytes(32, 11);
    Bytes server_nonce = zvt::random_bytes(32, 12);
    Bytes nonce_iv = zvt::random_bytes(16, 13);

    void SetUp() override
    {
        Qte::SetUp();
        if (IsSkipped())
            return;
        ctx = (zv_context_t *)calloc(1, sizeof *ctx);
        ctx->token_record = (zv_token_record_t *)calloc(1, sizeof *ctx->token_record);
        memcpy(ctx->token_record->token_id, kTokenId, 16);
        memcpy(ctx->caller.did, kDid, 16);
    }
    void TearDown() override
    {
        if (ctx != nullptr)
            free(ctx->token_record);
        free(ctx);
        Qte::TearDown();
    }
    static Bytes element(uint16_t type, const Bytes &value)
    {
        Bytes e = {(unsigned char)type, (unsigned char)(type >> 8), (unsigned char)value.size(),
                   (unsigned char)(value.size() >> 8)};
        e.insert(e.end(), value.begin(), value.end());
        return e;
    }
    // A message signed over `signed_nonce`; the check runs over the kept nonce.
    int check(unsigned char rtd, const Bytes &signed_nonce)
    {
        Bytes data = signed_nonce;
        for (const char *part : {kDid, kTokenId, "20300101"})
            data.insert(data.end(), part, part + strlen(part));
        data.push_back(rtd);
        Bytes sig = tool(data, "openssl dgst -sha256 -binary in.bin | openssl pkeyutl -sign -inkey '" +
                                   pki("srv_ds.key") + "' -out out.bin");
        Bytes msg = bytes_of("ENGTRS000420300101");
        msg.push_back(rtd);
        Bytes encrypted = ctr("aes-128-ctr", wb_key(2), nonce_iv, server_nonce);
        msg.insert(msg.end(), encrypted.begin(), encrypted.end());
        msg.insert(msg.end(), nonce_iv.begin(), nonce_iv.end());
        Bytes elements = element(1, sig), c = element(2, cert);
        elements.insert(elements.end(), c.begin(), c.end());
        Bytes head = bytes_of("INTE");
        for (uint32_t v : {(uint32_t)elements.size(), 2u})
            for (int i = 0; i < 4; i++)
                head.push_back((unsigned char)(v >> (8 * i)));
        msg.insert(msg.end(), head.begin(), head.end());
        msg.insert(msg.end(), elements.begin(), elements.end());

        memcpy(ctx->keeping_item.nonce, kept_nonce.data(), 32);
        memcpy(ctx->message, msg.data(), msg.size());
        ctx->message_length = (uint32_t)msg.size();
        ctx->flags[ZV_FLAGS_RESULT] = 0;
        int ret = zv_token_check_time_msg(ctx->message, ctx->message_length, ctx);
        EXPECT_TRUE(std::all_of(ctx->keeping_item.nonce, ctx->keeping_item.nonce + 32,
                                [](unsigned char b) { return b == 0; }));
        EXPECT_TRUE(ctx->flags[ZV_FLAGS_RESULT] & ZV_RES_KEEPING_OUT);
        return ret;
    }
};

TEST_F(TimeMessage, RtdCommandsAnswerAndTheNonceIsClearedAlways)
{
    ASSERT_EQ(0, check(0, kept_nonce));
    EXPECT_EQ(9u, ctx->message_length);
    EXPECT_EQ(0, memcmp(ctx->message, "\x00" "20300101", 9));
    EXPECT_EQ(ZV_RES_MESSAGE_OUT | ZV_RES_KEEPING_OUT, ctx->flags[ZV_FLAGS_RESULT]);

    ASSERT_EQ(0, check(2, kept_nonce));
    EXPECT_EQ(9u, ctx->message_length);
    EXPECT_TRUE(ctx->flags[ZV_FLAGS_RESULT] & ZV_RES_TOKEN_UNUSABLE);

    ASSERT_EQ(0, check(1, kept_nonce));
    ASSERT_EQ(99u, ctx->message_length);
    Bytes answer((unsigned char *)ctx->message, (unsigned char *)ctx->message + 99);
    EXPECT_EQ("ENGTAK0003", text_of(slice(answer, 9, 10)));
    Bytes ack = ctr("aes-128-ctr", wb_key(2), slice(answer, 83, 16), slice(answer, 19, 64));
    EXPECT_EQ(kDid, text_of(slice(ack, 0, 16)));
    EXPECT_EQ(Bytes(16, 0), slice(ack, 16, 16));
    EXPECT_EQ(server_nonce, slice(ack, 32, 32));

    EXPECT_EQ(ZV_CODE(0x47, 0x14), check(3, kept_nonce));
    EXPECT_FALSE(ctx->flags[ZV_FLAGS_RESULT] & ZV_RES_MESSAGE_OUT);
    EXPECT_NE(0, check(0, zvt::random_bytes(32, 99)));  // signed over another nonce
    EXPECT_FALSE(ctx->flags[ZV_FLAGS_RESULT] & ZV_RES_MESSAGE_OUT);
}

TEST_F(TimeMessage, HeaderAndLengthChecks)
{
    memcpy(ctx->message, "ENGTRX0004", 10);
    EXPECT_EQ(ZV_CODE(0x47, 0x11), zv_token_check_time_msg(ctx->message, 200, ctx));
    memcpy(ctx->message, "ENGTRS0003", 10);
    EXPECT_EQ(ZV_CODE(0x47, 0x12), zv_token_check_time_msg(ctx->message, 200, ctx));
    EXPECT_EQ(ZV_CODE(0x47, 0x17), zv_token_check_time_msg(ctx->message, 20, ctx));
    EXPECT_EQ(ZV_CODE(0x47, 0x02), zv_token_check_time_msg(ctx->message, 200, nullptr));
}

// ---- legacy requests ----------------------------------------------------------------------

TEST(Legacy, TokenRequestLayoutAndRecoveryRequest)
{
    static char message[ZV_MESSAGE_MAX];
    uint32_t length = 0;
    zv_keeping_item_t keeping = {};
    uint16_t modes[2] = {3, 10};
    ASSERT_EQ(0, zv_request_token(message, &length, 0, kDid, &keeping, "350000000000000", "QT-5100",
                                  "123456", "single", modes, 0, "20301231"));
    EXPECT_EQ(229u + 7 + 6, length);
    EXPECT_EQ(0, memcmp(message, "ENGREQ0002", 10));
    EXPECT_EQ(0, memcmp(message + 112 + 7 + 4, "```````````````", 15));  // no IMEI given
    EXPECT_EQ(0, memcmp(message + 193 + 7 + 6, "MODE\0\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(0, memcmp(message + 157 + 7 + 6 + 4, keeping.nonce, 32));
    ASSERT_EQ(0, zv_request_token(message, &length, ZV_REQ_IMEI_GIVEN, kDid, &keeping, "350000000000000",
                                  "QT-5100", "123456", "single", modes, 2, "20301231"));
    EXPECT_EQ(229u + 7 + 6 + 8, length);
    EXPECT_EQ(0, memcmp(message + 112 + 7 + 4, "350000000000000", 15));
    EXPECT_EQ(ZV_CODE(0x45, 0x13), zv_request_token(message, &length, 0, kDid, &keeping, "350000000000000", "M", "123456", "s",
                                                    modes, 129, "20301231"));

    zv_context_t *ctx = (zv_context_t *)calloc(1, sizeof *ctx);
    memcpy(ctx->caller.did, kDid, 16);
    memset(ctx->caller.single_id, 'S', 50);
    EXPECT_EQ(ZV_CODE(0x6A, 0x12), zv_request_recovery(ctx));
    ctx->flags[ZV_FLAGS_A] = ZV_REQ_VERSION_CHECK;
    ASSERT_EQ(0, zv_request_recovery(ctx));
    EXPECT_EQ(104u, ctx->message_length);
    EXPECT_EQ(std::string(40, 'S'), std::string(ctx->message + 10, 40));
    EXPECT_EQ(0, memcmp(ctx->message + 72, ctx->keeping_item.nonce, 32));
    free(ctx);
}

}  // namespace
