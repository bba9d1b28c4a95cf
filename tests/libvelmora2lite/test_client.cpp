// Client check of a mode's extension: extension texts encoded with coreutils base64,
// matched against the client identity a request carries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zv_client.h"
#include "zv_fixture.h"
#include "zv_status.h"

namespace {

const unsigned kMode = 5;

struct Client : ::testing::Test {
    zv_context_t *ctx = (zv_context_t *)calloc(1, sizeof(zv_context_t));
    zv_token_record_t *rec = (zv_token_record_t *)calloc(1, sizeof(zv_token_record_t));
    void SetUp() override
    {
        rec->num_of_modes = 1;
        rec->modes[0] = kMode;
        ctx->caller.mode_count = 1;
        ctx->caller.modes[0] = kMode;
        ctx->token_record = rec;
    }
    void TearDown() override
    {
        free(ctx);
        free(rec);
    }
    void extension(const std::string &text)
    {
        zvt::write_file(zvt::work_path("ext.txt"), text);
        std::string b64 = zvt::capture("base64 -w0 ext.txt");
        zv_token_mode_entry_t *e = &rec->mode_entries[kMode];
        memset(e->ext, 0, sizeof e->ext);
        memcpy(e->ext, b64.data(), b64.size());
        e->ext_len = (uint16_t)b64.size();
    }
    void client(const char *package, const char *process, uint32_t uid, uint32_t sig)
    {
        snprintf(ctx->caller.client_package, sizeof ctx->caller.client_package, "%s", package);
        snprintf(ctx->caller.client_process, sizeof ctx->caller.client_process, "%s", process);
        ctx->caller.client_uid = uid;
        ctx->caller.client_signature = sig;
    }
};

TEST_F(Client, ItemsGrantByNameUidAndSignature)
{
    const std::string one = "EXT/1/client:1:1,toolclient:1000:pSig";
    const struct {
        const char *what;
        std::string ext;
        const char *package, *process;
        uint32_t uid, sig;
        int code;
    } cases[] = {
        {"package, uid and platform signature", one, "toolclient", "", 1000, 0, 0},
        {"not platform-signed", one, "toolclient", "", 1000, 1, ZV_CODE(0x52, 0x14)},
        {"other uid", one, "toolclient", "", 1001, 0, ZV_CODE(0x52, 0x14)},
        {"process name", one, "other", "toolclient", 1000, 0, 0},
        {"a prefix of the name", one, "toolclientx", "toolclien", 1000, 0, ZV_CODE(0x52, 0x14)},
        {"any uid", "EXT/1/client:1:1,toolclient:NNTC:none", "toolclient", "", 4242, 7, 0},
        {"five-digit uid read by four", "EXT/1/client:1:1,toolclient:10123:none", "toolclient", "", 1012, 0, 0},
        {"second item", "EXT/1/client:1:2,a:1:none,toolclient:NNTC:none", "toolclient", "", 3, 0, 0},
        {"blanks ignored", " EXT / 1 / client : 1 : 1 , toolclient : 1000 : pSig \n", "toolclient", "", 1000, 0, 0},
        {"longer magic", "EXT/1/clientele:1:1,toolclient:1000:none", "toolclient", "", 1000, 0, 0},
        {"other entry only", "EXT/1/server:1:1,toolclient:1000:none", "toolclient", "", 1000, 0, ZV_CODE(0x53, 0x1C)},
        {"client entry second", "EXT/2/server:1:1,x:1:y/client:1:1,toolclient:1000:none", "toolclient", "", 1000, 0, 0},
        {"not EXT", "XYZ/1/client:1:1,toolclient:1000:none", "toolclient", "", 1000, 0, ZV_CODE(0x53, 0x13)},
        {"type count 0", "EXT/0/client:1:1,toolclient:1000:none", "toolclient", "", 1000, 0, ZV_CODE(0x53, 0x14)},
        {"fewer entries than announced", "EXT/2/client:1:1,toolclient:1000:none", "toolclient", "", 1000, 0, ZV_CODE(0x53, 0x16)},
        {"header without count", "EXT/1/client:1,toolclient:1000:none", "toolclient", "", 1000, 0, ZV_CODE(0x53, 0x1B)},
        {"no items announced", "EXT/1/client:1:0,toolclient:1000:none", "toolclient", "", 1000, 0, ZV_CODE(0x52, 0x11)},
        {"fewer items than announced", "EXT/1/client:1:2,a:1:none", "toolclient", "", 1000, 0, ZV_CODE(0x52, 0x15)},
        {"item without sig", "EXT/1/client:1:1,toolclient:1000", "toolclient", "", 1000, 0, ZV_CODE(0x52, 0x15)},
    };
    for (const auto &c : cases) {
        extension(c.ext);
        client(c.package, c.process, c.uid, c.sig);
        EXPECT_EQ(c.code, zv_client_verify(ctx, rec)) << c.what;
    }
}

TEST_F(Client, ModeRulesComeBeforeTheExtension)
{
    extension("EXT/1/client:1:1,toolclient:1000:none");
    client("toolclient", "", 1000, 0);
    ctx->caller.modes[0] = 0xFF0F;
    EXPECT_EQ(ZV_CODE(0x53, 0x00), zv_client_verify(ctx, rec));
    ctx->caller.modes[0] = 6;
    EXPECT_EQ(ZV_CODE(0x53, 0x11), zv_client_verify(ctx, rec));
    ctx->caller.modes[0] = kMode;
    rec->mode_entries[kMode].ext_len = 3;
    EXPECT_EQ(ZV_CODE(0x53, 0x12), zv_client_verify(ctx, rec));
}

TEST_F(Client, StatusRunsTheCheckOnlyWithoutTheLiteFlags)
{
    extension("EXT/1/client:1:1,toolclient:1000:pSig");
    client("toolclient", "", 1000, 1);
    EXPECT_EQ(ZV_CODE(0x52, 0x14), zv_token_get_status(ctx));
    ctx->flags[ZV_FLAGS_B] = ZV_REQ_LITE_CALLER;
    EXPECT_EQ(0, zv_token_get_status(ctx));
    // The RAC id skips the mode list only with the caller's date, and then meets the
    // client check's range rule.
    ctx->flags[ZV_FLAGS_B] = 0;
    ctx->caller.modes[0] = ZV_MODE_RAC;
    EXPECT_EQ(ZV_ERR_MODE_NOT_IN_TOKEN, zv_token_get_status(ctx));
    ctx->flags[ZV_FLAGS_A] = ZV_REQ_DATE_GIVEN;
    EXPECT_EQ(ZV_CODE(0x53, 0x00), zv_token_get_status(ctx));
}

}  // namespace
