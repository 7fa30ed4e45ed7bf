/*
 * Gives the Windows providers their card list and routes the store card's card-level operations
 * (root, partner and request certificates, default container, e-sign slots, key-origin proof, PIN
 * cache mode) to one JexMinidriver owned by the provider. Each routed call first asks
 * IsMinidriverProvider. That needs one of the two Microsoft smart-card provider names and either
 * an existing minidriver or a current card that is a known Jex card; otherwise RouteOrRefuse
 * raises 210. The minidriver is made on first use and dropped when SetCardRaw switches to another
 * card or reader, so the next call builds a fresh one.
 */
#include "pki/src/Provider/Windows/IProviderWin.h"

#include "jexstd/JexException.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Card/Windows/Card.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Certificates/KeyFlags.h"
#include "pki/src/Provider/CSPApiHelpers.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/framework/Utils.h"

namespace DuzERA2Lib {

namespace {

// Both names are compared case-insensitively by IsMicrosoftSmartCardProvider, and only these two
// can route to the minidriver.
constexpr const wchar_t* kMsSmartCardCsp = L"Microsoft Base Smart Card Crypto Provider";
constexpr const wchar_t* kMsSmartCardKsp = L"Microsoft Smart Card Key Storage Provider";

// The request text up to its first NUL, as bytes.
std::vector<unsigned char> RequestBytes(const std::string& request)
{
    return StringToBytes(request);
}

}  // namespace

IProviderWin::IProviderWin(int typeCode, const std::wstring& name) : IProvider(typeCode, name)
{
}

// The minidriver goes first: it may still talk to the card of this provider.
IProviderWin::~IProviderWin()
{
    m_minidriver.reset();
}

bool IProviderWin::IsMicrosoftSmartCardProvider(const std::wstring& name)
{
    return CompareNoCase(name, kMsSmartCardCsp) == 0 || CompareNoCase(name, kMsSmartCardKsp) == 0;
}

// The reader only matters when the minidriver is first made; later calls return the existing one
// and ignore it. An empty reader leaves the choice to the minidriver's own context loading.
JexMinidriver& IProviderWin::GetMinidriver(const std::wstring& reader)
{
    if (!m_minidriver)
        m_minidriver = std::make_unique<JexMinidriver>(this, reader);
    return *m_minidriver;
}

bool IProviderWin::IsMinidriverProvider()
{
    // An existing minidriver answers yes without touching the card. Otherwise EnsureCard selects a
    // card for the known-card test, and no current card means no.
    if (!IsMicrosoftSmartCardProvider(m_name))
        return false;
    if (m_minidriver)
        return true;
    EnsureCard();
    return m_currentCard && m_currentCard->IsKnownJexCard();
}

// Example: for what = "Delete request is not supported for provider '" and a provider named P, the
// message ends "...provider 'P'!". The empty reader makes a new minidriver resolve its reader when
// the card context loads.
JexMinidriver& IProviderWin::RouteOrRefuse(const wchar_t* what)
{
    if (!IsMinidriverProvider())
        RaiseDuzERA2Exception(210, what + m_name + L"'!");
    return GetMinidriver(std::wstring());
}

void IProviderWin::ImportRootCertificate(const CertificatesTools::CertBlock& block)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::ImportRootCertificate");
    RouteOrRefuse(L"Importing root certificate is not supported for provider '").ImportRootCert(block);
}

void IProviderWin::DeleteRootCertificateImpl(const std::string& cert)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::DeleteRootCertificateImpl");
    JexMinidriver& minidriver = RouteOrRefuse(L"Deleting root certificate is not supported for provider '");
    // The text is parsed into its block and only the DER part goes to the card, while root import
    // passes the whole block so the minidriver can prefer its JCF form.
    minidriver.DeleteRootCertificate(CertificatesTools::ParseCertBlock(cert).der);
}

void IProviderWin::ImportPartnerCertificateImpl(const std::string& cert)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::ImportPartnerCertificateImpl");
    JexMinidriver& minidriver = RouteOrRefuse(L"Importing partner certificate is not supported for provider '");
    // Partner certificates travel as DER converted from the PEM text.
    minidriver.ImportPartnerCert(CertificatesTools::PemToDer(cert));
}

void IProviderWin::DeletePartnerCertificateImpl(const std::string& cert)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::DeletePartnerCertificateImpl");
    JexMinidriver& minidriver = RouteOrRefuse(L"Delete partner certificate is not supported for provider '");
    minidriver.DeletePartnerCert(CertificatesTools::PemToDer(cert));
}

std::vector<std::unique_ptr<ICertificate>> IProviderWin::GetPartnerCertificatesImpl()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::GetPartnerCertificatesImpl");
    return RouteOrRefuse(L"Get partners certificates is not supported for provider '").GetPartnerCerts();
}

void IProviderWin::SetAsDefaultContainer(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::SetAsDefaultContainer");
    RouteOrRefuse(L"Set key container as default is not supported for provider '").SetAsDefaultContainer(name);
}

std::wstring IProviderWin::GetDefaultContainer()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::GetDefaultContainer");
    return RouteOrRefuse(L"Get default key container is not supported for provider '").GetDefaultContainer();
}

void IProviderWin::ImportRequest(const std::string& request, const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::ImportRequest");
    RouteOrRefuse(L"Can not import Request for provider '").ImportRequest(RequestBytes(request), name);
}

std::string IProviderWin::ExportRequest(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::ExportRequest");
    return RouteOrRefuse(L"Can not export Request for provider '").ExportRequest(name);
}

void IProviderWin::DeleteRequest(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::DeleteRequest");
    RouteOrRefuse(L"Delete request is not supported for provider '").DeleteRequest(name);
}

std::vector<unsigned char> IProviderWin::GetAttributeSmartCardInfo(const std::wstring& name)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::GetAttributeSmartCardInfo");
    return RouteOrRefuse(L"GetAttributeSmartCardInfo is not supported for provider '").GetAttributeSmartCardInfo(name);
}

void IProviderWin::GetFreeESignSlotsImpl(int sizeClass, int& freeSlots, int& totalSlots)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::GetFreeESignSlotsImpl");
    // The out references are passed on as pointers, and one card property fills both counts.
    RouteOrRefuse(L"Get count of free ESign slots is not supported for provider '")
        .GetFreeESignSlots(sizeClass, &freeSlots, &totalSlots);
}

void IProviderWin::MinidriverSetReaderIntegratedPinCache(bool on)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::MinidriverSetReaderIntegratedPinCache");
    // On a provider without the minidriver this does nothing, unlike the routed operations, which
    // raise 210.
    if (IsMinidriverProvider())
        GetMinidriver(std::wstring()).SetExtendedPinCacheMode(on ? 1 : 0);
}

void IProviderWin::SorvatSetExtendedPinCacheMode(bool on)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::SorvatSetExtendedPinCacheMode");
    // Writes the same card property as MinidriverSetReaderIntegratedPinCache and likewise does
    // nothing elsewhere.
    if (IsMinidriverProvider())
        GetMinidriver(std::wstring()).SetExtendedPinCacheMode(on ? 1 : 0);
}

CardList IProviderWin::GetCards(const std::wstring& readerFilter)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::GetCards");
    CardList result;
    try {
        Card layer;
        // Every inserted card is listed, then narrowed to those whose provider name matches this
        // provider, letter case ignored.
        CardList inserted = layer.GetInsertedCards(0);
        for (auto& card : inserted) {
            if (CompareNoCase(card->GetProviderName(), m_name) != 0)
                continue;
            if (!readerFilter.empty() && CompareNoCase(card->GetReaderName(), readerFilter) != 0)
                continue;
            // Each kept card is bound to this provider before it is handed out.
            card->SetProvider(this);
            result.push_back(std::move(card));
            // A reader filter names one reader, so the first match ends the search.
            if (!readerFilter.empty())
                break;
        }
    } catch (const jexstd::JexException& e) {
        // A card-layer failure is logged, and the cards collected so far are returned, possibly
        // none.
        Log::Warning() << e.GetMessage();
    }
    return result;
}

void IProviderWin::InvalidateCardData()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::InvalidateCardData");
    Log::Debug() << "Provider: '" << m_name << "'";
    if (!IsMicrosoftSmartCardProvider(m_name))
        return;
    bool knownCardMet = false;
    for (const auto& card : GetCards(std::wstring())) {
        if (!card->IsKnownJexCard())
            continue;
        knownCardMet = true;
        // The reader argument only counts when the minidriver is first made, so the explicit
        // LoadCardContext points the one minidriver at each card's reader in turn.
        JexMinidriver& minidriver = GetMinidriver(card->GetReaderName());
        minidriver.LoadCardContext(card->GetReaderName());
        minidriver.InvalidateCardData();
    }
    // The last loaded context is released so that the next operation loads one for whichever card
    // is then current.
    if (knownCardMet && m_minidriver)
        m_minidriver->DestroyCardContext();
}

void IProviderWin::SetCardRaw(CardIdentifier* card)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::SetCardRaw");
    // Another store card needs its own card context. Two cards of one type
    // share their ATR, so the reader of the loaded context counts too: a
    // context of another reader would keep serving the old card.
    if (m_minidriver && card && card->IsKnownJexCard()) {
        // Example: known cards of one type sit in readers A and B, the context is on A, and B's
        // card is set. otherReader is true, so the minidriver is dropped. An empty context reader,
        // as after DestroyCardContext, never counts as another reader.
        const bool otherCard = m_currentCard && !m_currentCard->IsSameCard(*card);
        const std::wstring& contextReader = m_minidriver->GetReaderName();
        const bool otherReader = !contextReader.empty() && CompareNoCase(contextReader, card->GetReaderName()) != 0;
        if (otherCard || otherReader)
            m_minidriver.reset();
    }
    IProvider::SetCardRaw(card);
}

unsigned IProviderWin::ConvertKeyFlagsToKeySpec(unsigned flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::ConvertKeyFlagsToKeySpec");
    // The shared flag-to-key-spec conversion runs first, then the family's AdjustKeySpec hook,
    // which returns its input unchanged here.
    return AdjustKeySpec(DuzERA2Lib::ConvertKeyFlagsToKeySpec(flags));
}

bool IProviderWin::IsESignKey(const std::wstring& name, unsigned flags)
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::IsESignKey");
    // Without the minidriver the answer comes from the key flags alone; with it, the card is asked
    // for the container's e-sign property.
    if (!IsMinidriverProvider())
        return IsESignKeyOnESignCard(flags);
    return GetMinidriver(std::wstring()).IsEsignKey(name);
}

bool IProviderWin::IsSorvatProvider()
{
    DUZERA2_FUNC_SCOPE("DuzERA2Lib::IProviderWin::IsSorvatProvider");
    return IsSorvatCSPName(m_name);
}

}  // namespace DuzERA2Lib
