/*
 * Splits a stored renewal file into its kind and text, and chooses the letter a new renewal is
 * stored under.
 */
#include "app/html/StoredRenewal.h"

bool ReadStoredRenewal(std::string_view bytes, StoredRenewal& out)
{
    // The output is reset first, so an empty input returns false with the default kind and empty
    // text.
    out = StoredRenewal();
    if (bytes.empty())
        return false;
    switch (bytes.front()) {
    case 'q':
        out.kind = kStoredRenewalQualified;
        break;
    case 't':
        out.kind = kStoredRenewalPair;
        break;
    case 's':
        out.kind = kStoredRenewalStandard;
        break;
    default:
        out.text.assign(bytes);
        return true;
    }
    out.text.assign(bytes.substr(1));
    return true;
}

char StoredRenewalLetter(bool qualified, bool pair)
{
    if (!qualified)
        return 's';
    return pair ? 't' : 'q';
}
