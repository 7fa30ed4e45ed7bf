// Provider lists, readers and OID names as a test sets them up, with the
// questions the bindings asked.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/html/CspServices.h"

// Each override answers only from the public fields a test fills in.
class FakeCspServices : public ICspServices {
public:
    struct Installed {
        std::wstring name;
        int type = 1;
        int flags = 0;  // the configuration's CSPF bits for it
    };
    std::vector<Installed> installed;
    std::set<std::wstring> cardCsps;        // named by a card type of the database
    std::set<std::wstring> minidriverCsps;  // SelectProviderCard says true
    std::set<std::wstring> sha2Incapable;
    std::map<std::wstring, std::wstring> friendlyNames;
    std::vector<TSCardReader> readers;
    // When false, GetReaderStates fails and leaves its output untouched.
    bool readersListed = true;
    TCryptProvider defaultCsp;
    struct ListCall {
        int mask;
        bool checkHash;
        bool require2048;
    };
    // One entry is added per GetCryptoCSPList call, with its arguments, so tests can check what
    // the bindings asked for.
    std::vector<ListCall> listCalls;

    int GetCryptoCSPList(std::vector<TCryptProvider>& out, int mask, bool checkHash, bool require2048) override
    {
        listCalls.push_back({mask, checkHash, require2048});
        // A mask of 0xFF lists every installed provider; any other mask needs all its bits set in
        // flags. For example, flags 6 passes mask 2 but not mask 3. checkHash and require2048 are
        // recorded only and do not filter.
        for (const Installed& i : installed)
            if (mask == 0xFF || (i.flags & mask) == mask)
                out.emplace_back(i.name, i.type);
        // out is appended to, not cleared, so the count includes any entries it held before.
        return static_cast<int>(out.size());
    }
    bool GetProviderByName(const std::wstring& name, TCryptProvider& out) override
    {
        for (const Installed& i : installed)
            if (i.name == name) {
                out = TCryptProvider(i.name, i.type);
                return true;
            }
        return false;
    }
    bool GetDefaultCsp(int, TCryptProvider& out) override
    {
        // An empty name means no default provider.
        if (defaultCsp.m_name.empty())
            return false;
        out = defaultCsp;
        return true;
    }
    // A provider is a software provider unless its name is in cardCsps.
    bool IsSoftwareCsp(const TCryptProvider& csp) override { return cardCsps.count(csp.m_name) == 0; }
    bool CheckCspByName(const std::wstring& name, const std::wstring&) override
    {
        // Every name outside sha2Incapable passes; the second argument is ignored.
        return sha2Incapable.count(name) == 0;
    }
    bool SelectProviderCard(const std::wstring& cspName, const std::wstring&, int*, bool) override
    {
        return minidriverCsps.count(cspName) != 0;
    }
    std::wstring GetOidFriendlyName(const std::wstring& oid) override
    {
        auto it = friendlyNames.find(oid);
        // An OID with no entry gets an empty name.
        return it == friendlyNames.end() ? std::wstring() : it->second;
    }
    bool GetReaderStates(std::vector<TSCardReader>& out) override
    {
        if (!readersListed)
            return false;
        out = readers;
        return true;
    }
};
