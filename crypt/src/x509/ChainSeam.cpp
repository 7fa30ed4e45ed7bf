// Stand-ins until chain building lands: the chain options refuse with 101.
#include "crypt/src/x509/ChainSeam.h"

#include "crypt/src/CryptException.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/x509/X509Chain.h"

namespace JexCrypt2Lib::chainseam {

namespace {

[[noreturn]] void NotAvailable(const wchar_t* what)
{
    LoggerInterfaceHandle log(L"X509Chain");
    log.WriteErrorF(L"%ls: chain building is not available in this version", what);
    ThrowCryptException(101, L"chain building not available in this version");
}

}  // namespace

bool ChecksTimeValidity(const X509ChainPolicy&)
{
    return true;
}

void BuildChain(const X509Certificate&, std::int64_t, const X509ChainPolicy&, std::unique_ptr<X509Chain>& chain)
{
    chain.reset();
    NotAvailable(L"Verify");
}

void BuildChainWithValidationData(const X509Certificate&, std::int64_t, const X509ChainPolicy&, ValidationDataStore*,
                                  std::unique_ptr<X509Chain>& chain)
{
    chain.reset();
    NotAvailable(L"Verify");
}

std::vector<X509Certificate> BuildSignerChain(const X509Certificate&, X509Store*, X509Store*)
{
    NotAvailable(L"EnumSignerCertificates");
}

}  // namespace JexCrypt2Lib::chainseam
