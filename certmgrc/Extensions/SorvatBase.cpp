/*
 * Obtains the store core's reader-card pair for a reader's slot through the library's
 * C_GetReaderCardPair vendor function, and provides the open, log-in, log-out and close steps that
 * pass its lock along. Each step takes the lock by value, so on failure the lock unlocks as the
 * parameter is destroyed, and on success it goes back to the caller.
 */
#include "certmgrc/Extensions/SorvatBase.h"

#include "certmgrc/Exceptions.h"
#include "certmgrc/Module.h"

namespace JexCertMgrc {
namespace Extensions {
namespace Starcos {

SorvatBase::SorvatBase(Reader* reader) : Extension<Reader>(reader)
{
    PKCS11Module* module = reader->GetModule();
    // Both texts must match exactly; any other module is refused before the vendor function is
    // looked up.
    if (module->GetManufacturerId() != L"Jex" || module->GetLibraryDescription() != L"Jex Sorvat PKCS#11 Library")
        throw Exceptions::InvalidArgument(0, L"reader", L"Reader is not managed using Sorvat libraries");
    m_fnGetReaderCardPair = reinterpret_cast<GetReaderCardPairFn>(module->GetVendorFunction("C_GetReaderCardPair"));
}

SorvatBase::~SorvatBase() = default;

ReaderCardPairLock SorvatBase::GetReaderCardPair()
{
    Sorvat::Core::ReaderCardPair* pair = nullptr;
    const CK_RV rv = m_fnGetReaderCardPair(m_target->GetSlotId(), &pair);
    Exceptions::ThrowForReturnValue(rv, true);
    // ThrowForReturnValue handles the errors it knows; anything still not CKR_OK, or a null pair
    // despite CKR_OK, ends here.
    if (rv != CKR_OK || pair == nullptr)
        throw Exceptions::InternalError(L"Unhandled return value of C_GetReaderCardPair", static_cast<int>(rv));
    return ReaderCardPairLock(pair);
}

}  // namespace Starcos

ReaderCardPairLock OpenPair(ReaderCardPairLock pair)
{
    const std::uint32_t result = pair->Open();
    // No Close on failure, because the pair was never opened.
    if (result != 0)
        throw Exceptions::LibraryError(L"SorvatCore", L"ReaderCardPair::Open",
                                       std::to_wstring(static_cast<std::int32_t>(result)));
    return pair;
}

ReaderCardPairLock LoginPair(ReaderCardPairLock pair, int authType, const unsigned char* pin, std::size_t length)
{
    const std::uint32_t result = pair->Login(static_cast<std::uint32_t>(authType), pin, length, 0);
    try {
        Exceptions::ThrowForCoreResult(static_cast<int>(result), L"ReaderCardPair::Login", authType);
    } catch (...) {
        // OpenPair has already opened the pair, so a failed login closes it before the lock
        // unlocks on the way out.
        pair->Close();
        throw;
    }
    return pair;
}

ReaderCardPairLock OpenAndLogin(ReaderCardPairLock pair, int authType, const unsigned char* pin, std::size_t length)
{
    return LoginPair(OpenPair(std::move(pair)), authType, pin, length);
}

void ClosePair(ReaderCardPairLock pair)
{
    pair->Close();
}

void LogoutAndClosePair(ReaderCardPairLock pair)
{
    pair->Logout();
    pair->Close();
}

}  // namespace Extensions
}  // namespace JexCertMgrc
