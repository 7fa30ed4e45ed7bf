// The binding half of the "cng" engine: identity, context and control
// commands. Key loading over the CNG layer joins it with that layer.
#include "crypt/src/internal/engines/jex_engines.h"

#include <openssl/err.h>

#include "crypt/src/CryptUtils.h"

namespace JexCrypt2Lib::Engines {

namespace {

constexpr int kCmdStoreName = ENGINE_CMD_BASE;         // 200
constexpr int kCmdStoreFlags = ENGINE_CMD_BASE + 1;    // 201
constexpr int kCmdKeyType = ENGINE_CMD_BASE + 2;       // 202
constexpr int kCmdLookupMethod = ENGINE_CMD_BASE + 3;  // 203
constexpr int kCmdProviderName = ENGINE_CMD_BASE + 4;  // 204

// Function and reason numbers of the engine's own error library.
constexpr int kFuncCngCtrl = 100;
constexpr int kFuncCngInit = 101;
constexpr int kReasonCantFindContext = 100;
constexpr int kReasonInvalidLookupMethod = 101;

constexpr unsigned long kSystemStoreCurrentUser = 0x10000;
constexpr unsigned long kSystemStoreLocalMachine = 0x20000;

const ENGINE_CMD_DEFN kCommands[] = {
    {kCmdStoreName, "store_name", "certificate store name, default \"MY\"", ENGINE_CMD_FLAG_STRING},
    {kCmdStoreFlags, "store_flags", "Certificate store flags: 1 = system store", ENGINE_CMD_FLAG_NUMERIC},
    {kCmdKeyType, "key_type", "Key type: 1=AT_KEYEXCHANGE (default), 2=AT_SIGNATURE", ENGINE_CMD_FLAG_NUMERIC},
    {kCmdLookupMethod, "lookup_method", "Set key lookup method (1=substring, 2=friendlyname, 3=container name)",
     ENGINE_CMD_FLAG_NUMERIC},
    {kCmdProviderName, "provider_name", "Set provider name, (default provider used if not specified)",
     ENGINE_CMD_FLAG_STRING},
    {0, nullptr, nullptr, 0},
};

int g_engineIndex = -1;

CngContext* Context(ENGINE* e)
{
    return g_engineIndex < 0 ? nullptr : static_cast<CngContext*>(ENGINE_get_ex_data(e, g_engineIndex));
}

int CngInit(ENGINE* e)
{
    if (g_engineIndex < 0)
        g_engineIndex = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    auto* ctx = new (std::nothrow) CngContext();
    if (!ctx || g_engineIndex < 0) {
        delete ctx;
        PutCngEngineError(kFuncCngInit, ERR_R_MALLOC_FAILURE, __FILE__, __LINE__);
        return 0;
    }
    delete Context(e);
    ENGINE_set_ex_data(e, g_engineIndex, ctx);
    return 1;
}

int CngFinish(ENGINE* e)
{
    delete Context(e);
    if (g_engineIndex >= 0)
        ENGINE_set_ex_data(e, g_engineIndex, nullptr);
    return 1;
}

int CngCtrl(ENGINE* e, int cmd, long number, void* pointer, void (*)(void))
{
    CngContext* ctx = Context(e);
    if (!ctx) {
        PutCngEngineError(kFuncCngCtrl, kReasonCantFindContext, __FILE__, __LINE__);
        return 0;
    }
    const char* text = static_cast<const char*>(pointer);
    switch (cmd) {
    case kCmdStoreName:
        ctx->storeName = text ? text : "";
        return 1;
    case kCmdStoreFlags:
        ctx->storeFlags &= ~(kSystemStoreCurrentUser | kSystemStoreLocalMachine);
        ctx->storeFlags |= (number & 1) ? kSystemStoreLocalMachine : kSystemStoreCurrentUser;
        return 1;
    case kCmdKeyType:
        ctx->keyType = number;
        return 1;
    case kCmdLookupMethod:
        if (number < 1 || number > 3) {
            PutCngEngineError(kFuncCngCtrl, kReasonInvalidLookupMethod, __FILE__, __LINE__);
            return 0;
        }
        ctx->lookupMethod = number;
        return 1;
    case kCmdProviderName:
        ctx->providerName = text ? text : "";
        return 1;
    default:
        return 0;
    }
}

bool BindCng(ENGINE* e)
{
    return ENGINE_set_id(e, "cng") && ENGINE_set_name(e, "NCrypt ENGINE") &&
           ENGINE_set_flags(e, ENGINE_FLAGS_NO_REGISTER_ALL) && ENGINE_set_init_function(e, CngInit) &&
           ENGINE_set_finish_function(e, CngFinish) && ENGINE_set_cmd_defns(e, kCommands) &&
           ENGINE_set_ctrl_function(e, CngCtrl);
}

}  // namespace

int CngEngineIndex()
{
    return g_engineIndex;
}

}  // namespace JexCrypt2Lib::Engines

void ENGINE_load_cng(void)
{
    ENGINE* e = ENGINE_new();
    if (!e)
        return;
    if (JexCrypt2Lib::Engines::BindCng(e))
        ENGINE_add(e);
    ENGINE_free(e);
    ERR_clear_error();
}
