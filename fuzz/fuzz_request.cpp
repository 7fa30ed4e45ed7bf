// The request model's outside input: the reader path (a plain reader name or
// "\\.\reader\container") and the enrolment parameter block built from the
// fields a user or the command line fills. Fields are the input split at
// NUL bytes (UTF-8); the first two bytes give the request type word. The
// PEM request is the program's own, so it stays fixed.
#include "app/request/TCertRequest.h"
#include "fuzz/fuzz_util.h"
#include "jexstd/JexException.h"
#include "platform/win_codepage.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    fuzz::Input in{data, size};
    const std::uint32_t flags = in.Byte() | (static_cast<std::uint32_t>(in.Byte()) << 8);
    std::vector<std::wstring> fields;
    const std::string rest = in.Rest();
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = std::min(rest.find('\0', start), rest.size());
        fields.push_back(win::Utf8ToWide(rest.substr(start, end - start)));
        start = end + 1;
    }
    fields.resize(12);
    TCertRequest r;
    r.m_flags = flags;
    r.m_reader = fields[0];
    r.m_name = fields[1];
    r.m_surname = fields[2];
    r.m_email = fields[3];
    r.m_birth_number = fields[4];
    r.m_city = fields[5];
    r.m_street = fields[6];
    r.m_revoke_passwd = fields[7];
    r.m_renewal_sn = fields[8];
    r.m_quorel_id = fields[9];
    r.m_title1 = fields[10];
    r.m_title2 = fields[11];
    try {
        r.GetReaderPath(true);
        r.GetReaderPath(false);
        const std::wstring block = r.BuildEnrollParameters(
            L"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----");
        // A field never starts a line of its own: no CR may reach the block.
        if (block.find(L'\r') != std::wstring::npos)
            std::abort();
    } catch (const jexstd::JexException&) {
    }
    return 0;
}
