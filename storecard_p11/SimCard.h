// The store card behind our store-card PKCS#11 module: a card image file
// (JSON) per token, read into the card's records with the byte layout the
// store library gives its records, and written back after every change, so
// that several processes share one card.
//
// Card image:
// Card public keys are handed out in the core's byte form (CardPublicKey.h).
//   {"reader": {"name": s, "kind": n, "pinPad": b, "cardKind": n, "noPair": b},
//    "card": {"id": s (32 characters), "pinPadIndicator": b, "validity": "DDMMYYYYhhmmss",
//             "pinDescriptions": [{"flags": n, "count": n, "days": n}, {...}], "freeSpace": n,
//             "padEntries": [s...]  (what is typed on the reader's keypad, in turn),
//             "codes": {"<authType>": {"pinSha256": hex, "pukSha256": hex, "tries": n, "maxTries": n,
//                                      "pukTries": n, "initialized": b}},
//             "containers": [{"number": n, "name": s, "created": "DDMMYYYYhhmmss"}],
//             "keys": [{"number": n, "container": n, "name": s, "ec": b}],
//             "certificates": [{"number": n, "container": n, "name": s, "der": hex}],
//             "publicKeys": [{"number": n, "container": n, "name": s,
//                             "cardKeys": [{"type": 0, "modulus": hex, "exponent": hex} |
//                                          {"type": 1, "curve": n, "point": hex}]}],
//             "files": [{"number": n, "type": n, "area": n, "name": s, "text": s, "value": n,
//                        "keyNumber": n, "content": hex}]}}
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storecore/src/CardObject.h"
#include "storecore/src/CardRecordAccess.h"

namespace sorvatp11 {

using Sorvat::Core::CardBytes;
using Sorvat::Core::CardRecord;
using Sorvat::Core::CardRecordList;

namespace Layout = Sorvat::Core::RecordField;

// Record kinds (names of kinds 2 to 4 are UTF-8).
enum RecordKind : std::uint32_t { KeyRecord = 1, ContainerRecord = 2, FileRecord = 3, CertificateRecord = 4,
                                  PublicKeyRecord = 5 };

struct ReaderSetup {
    std::string name;
    std::uint32_t kind = 0;
    bool pinPad = false;
    std::uint32_t cardKind = 0;
    bool noPair = false;
    bool hasCard = false;
};

// The reader part of a card image (no image: a reader without a card).
ReaderSetup ReadReaderSetup(const std::filesystem::path& image);

// The card object of one card image.
std::unique_ptr<Sorvat::Core::CardObject> MakeSimCard(const std::filesystem::path& image, const ReaderSetup& reader);

}  // namespace sorvatp11
