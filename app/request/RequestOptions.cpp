// Key options and start-parameter questions that several of the request's
// sources share; nothing here reads or writes a request.
#include "app/request/RequestOptions.h"

#include "app/shell/Configuration.h"
#include "app/shell/TConfig.h"

// Only plain blanks (not tabs) and a single sign are skipped. For example " +5" and "-7x" count,
// while "+-5", "" and "x5" do not.
bool IsNumberParameter(const std::wstring& text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == L' ')
        ++i;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        ++i;
    return i < text.size() && text[i] >= L'0' && text[i] <= L'9';
}

// Example: 1536 becomes 1024, and 2048 with SHA-2; 512 with SHA-2 also becomes 2048; 4096 stays
// 4096.
int NormalizeRenewalKeyLength(int length, bool sha2)
{
    if (length != 512 && (length <= 0 || length % 1024 != 0))
        length = 1024;
    if (sha2 && length < 2048)
        length = 2048;
    return length;
}

std::wstring FormatKeyLenValidity(int keyLength, int validity)
{
    return std::to_wstring(keyLength) + L"|" + std::to_wstring(validity);
}

bool IsValidKeyLength(int keyLength)
{
    return keyLength == 512 || (keyLength > 0 && keyLength % 1024 == 0);
}

bool HasProfileParameter(const TConfig& config)
{
    return config.HasParam(L"profile") || config.HasParam(L"profile_id") || config.HasParam(L"varnek") ||
           config.HasParam(L"tambrix");
}

bool IsUserOptionFixed(const std::wstring& option)
{
    const TConfig& config = *GetConfiguration();
    // With no start parameters at all, no option is fixed.
    if (config.m_params.empty())
        return false;
    if (option == L"m_csp")
        return config.HasParam(L"csp");
    if (option == L"m_comfort")
        return config.HasParam(L"comfort");
    if (option == L"m_card_is_default")
        return config.HasParam(L"card_is_default");
    if (option == L"m_expert")
        return config.HasParam(L"expert") || config.HasParam(L"noexpert");
    if (option == L"m_signature_algoid")
        return config.HasParam(L"signalgoid");
    // Any other option name is looked up as a start parameter of exactly that name.
    return config.HasParam(option);
}
