// The log set-up every library of this layer repeats: its own copy of the
// host's logger record and base name, channels opened on it, and the text
// conversions its log lines and messages use. A library names its narrow
// code page and log prefix in a small struct and binds this to it:
//   struct Names { static constexpr const char* kNarrowCodePage = "char";
//                  static constexpr const wchar_t* kLogPrefix = L"JexOcsp2"; };
//   using Log = certcore::LibraryLog<Names>;
#pragma once

#include <cstdint>
#include <string>

#include "log/LogChannel.h"

namespace certcore {

std::wstring ToWideString(const char* text, const char* codePage);
std::wstring ToWideString(const std::string& text, const char* codePage);
// Null gives an empty text.
std::string ToNarrowString(const wchar_t* text, const char* codePage);
std::string ToNarrowString(const std::wstring& text, const char* codePage);
// strftime of t (UTC unless local) as UTF-8, at most 79 characters.
std::wstring TimeToText(const char* format, std::int64_t t, bool local);

template <class Names>
class LibraryLog {
public:
    static JexLogChannel::LogState& State()
    {
        static JexLogChannel::LogState state;
        return state;
    }
    // Copies the host's record (null clears it) and sets the library's prefix.
    static bool Init(const DuzERA2Lib::LoggerInterfaceRecord* record)
    {
        State().SetRecord(record);
        State().SetBaseName(Names::kLogPrefix);
        return true;
    }
    // To "ASCII" when ascii is set, else to the library's narrow code page.
    template <class Text>
    static std::string Narrow(const Text& text, bool ascii)
    {
        return ToNarrowString(text, ascii ? "ASCII" : Names::kNarrowCodePage);
    }

    // A channel of the library ("Response" opens as <prefix>.Response once
    // the log is set up).
    class Channel : public JexLogChannel::Channel {
    public:
        explicit Channel(const wchar_t* name) : JexLogChannel::Channel(State(), name) { }
        // Writes text + the OpenSSL error queue at error level; clears the queue.
        void WriteOpenSslErrors(const std::string& text) const
        {
            JexLogChannel::WriteOpenSslErrors(*this, text, Names::kNarrowCodePage);
        }
    };
};

}  // namespace certcore
