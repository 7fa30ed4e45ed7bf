/*
 * Start-up, clean-up and log set-up entry points of the time-stamp library, each passing on true
 * or the log's result.
 */
#include "tsp/src/JexTsp2.h"

#include "openssl_ext/src/jex_openssl.h"

bool JexTsp2_Initialize()
{
    JEX_OpenSSL_SSL_Startup();
    return true;
}

bool JexTsp2_Cleanup()
{
    JEX_OpenSSL_Crypto_Cleanup();
    return true;
}

bool JexTsp2_InitLog(const DuzERA2Lib::LoggerInterfaceRecord* record)
{
    return JexTsp2Lib::TspLog::Init(record);
}
