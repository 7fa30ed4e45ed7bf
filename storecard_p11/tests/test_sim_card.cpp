// Card images the simulated store card must refuse without crashing or
// waiting: planted FIFOs and links, oversized and deeply nested files; and
// the image it writes back after a change.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <variant>

#include "storecard_p11/SimCard.h"
#include "storecore/src/Logger.h"
#include "storecore/src/tests/ProcessHelpers.h"

namespace fs = std::filesystem;

namespace {

// 4 << 20 is 4194304 bytes, the figure the over-limit case expects in the log. Both limit cases
// size their images from it.
constexpr std::size_t kLimit = 4u << 20;
// GetCardNumber must return this uint32 value when the card was refused, and ReadInChild compares
// against it.
constexpr std::uint32_t kCardNotRecognized = 114;

const std::string kCardId = "0123456789ABCDEF0123456789ABCDEF";

// extra is placed before the closing brace, so it adds top-level members. For example, Image(R"(,
// "x": 1)") gives {"reader": {...}, "card": {...}, "x": 1}.
std::string Image(const std::string& extra = "")
{
    return R"({"reader": {"name": "Sim Reader", "kind": 1}, "card": {"id": ")" + kCardId + R"("})" + extra + "}";
}

// A missing file reads as an empty string; the accepted-images test relies on this when no log was
// written.
std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SimCardImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = storecore_test::MakeTempDir("jex_simcard");
        image = dir / "token.json";
        log = dir / "core.log";
        // Logging goes to core.log under dir so each test can search it for the refusal text.
        // TearDown sets the level back to 0.
        Sorvat::Core::CoreLogger().SetPath(log.string());
        Sorvat::Core::CoreLogger().SetLevel(1);
    }
    void TearDown() override
    {
        Sorvat::Core::CoreLogger().SetLevel(0);
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir, ec);
    }
    // Each write truncates any earlier image, so cases in one loop never mix.
    void Write(const std::string& bytes) const { std::ofstream(image, std::ios::binary) << bytes; }

    // What the module sees of the image, in a child process so that a
    // crash or a hang is reported instead of taking the suite down: 0 when
    // the reader and the card were refused as a whole, 1 when both were read.
    int ReadInChild() const
    {
        const pid_t child = storecore_test::Spawn([this] {
            const sorvatp11::ReaderSetup setup = sorvatp11::ReadReaderSetup(image);
            // The card is forced on even when the reader was refused, so MakeSimCard must refuse
            // the image itself rather than being skipped.
            sorvatp11::ReaderSetup withCard = setup;
            withCard.hasCard = true;
            const auto number = sorvatp11::MakeSimCard(image, withCard)->GetCardNumber();
            const auto* bytes = std::get_if<std::vector<unsigned char>>(&number);
            // Returning 0 needs all four signs of refusal at once: no card, no reader name, no
            // card bytes, and this error number.
            if (!setup.hasCard && setup.name.empty() && !bytes && std::get<std::uint32_t>(number) == kCardNotRecognized)
                return 0;
            if (setup.hasCard && setup.name == "Sim Reader" && bytes &&
                std::string(bytes->begin(), bytes->end()) == kCardId)
                return 1;
            // A return of 2 marks a partial read, for example the reader named but the card
            // refused, and fails both tests' expectations.
            return 2;
        });
        return storecore_test::Reap(child);
    }

    fs::path dir, image, log;
};

TEST_F(SimCardImageTest, PlantedAndOversizedImagesAreRefusedWithAReason)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::string reason;
    };
    // With no writer, opening the FIFO would block forever, and the million unclosed '[' would
    // strain a recursive parser; ReadInChild keeps either from stopping the suite. The nesting
    // reason ends at "not JSON: " because only that prefix is searched for, so the parser's own
    // message after it can be anything.
    const Case cases[] = {
        {"FIFO nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"link to a good image",
         [this](const fs::path& p) {
             // The link's target is a valid image, so the refusal can only come from the link
             // itself.
             std::ofstream(dir / "elsewhere.json") << Image();
             fs::create_symlink(dir / "elsewhere.json", p);
         },
         "it is a symbolic link"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "it is not a regular file"},
        {"one byte over the limit",
         [](const fs::path& p) {
             const std::string good = Image();
             // good.size() + (kLimit + 1 - good.size()) is 4194305 bytes, one over the limit.
             // Trailing blanks keep the JSON valid otherwise.
             std::ofstream(p, std::ios::binary) << good << std::string(kLimit + 1 - good.size(), ' ');
         },
         "it is larger than 4194304 bytes"},
        {"nesting never closed",
         [](const fs::path& p) { std::ofstream(p) << Image(R"(, "x": )" + std::string(1000000, '[')); },
         "it is not JSON: "},
        {"not an object", [](const fs::path& p) { std::ofstream(p) << "[1, 2]"; }, "it is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // remove_all clears whatever the previous case left: a FIFO, a link (the link, not its
        // target), a folder or a file.
        fs::remove_all(image, ec);
        // The log is removed so that each case's search sees only its own messages.
        fs::remove(log, ec);
        c.plant(image);
        EXPECT_EQ(ReadInChild(), 0);
        // Example: for the folder case the search is for "Card image '<dir>/token.json' not used:
        // it is not a regular file".
        const std::string expected = "Card image '" + image.string() + "' not used: " + c.reason;
        EXPECT_NE(Read(log).find(expected), std::string::npos) << Read(log);
    }
}

TEST_F(SimCardImageTest, ImagesWithinTheLimitsAreRead)
{
    // The "exactly at the limit" case pads with newlines to exactly kLimit bytes, the boundary
    // next to the refused one-over case.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"plain", Image()},
        // A million levels: parsed without recursion, ignored as an unknown member.
        {"deeply nested member", Image(R"(, "x": )" + std::string(1000000, '[') + std::string(1000000, ']'))},
        {"exactly at the limit", Image() + std::string(kLimit - Image().size(), '\n')},
        // Entries that are no objects are read as empty ones, never as objects.
        {"wrong kinds of entries",
         R"({"reader": {"name": "Sim Reader"}, "card": {"id": ")" + kCardId +
             R"(", "pinDescriptions": [1, "x"], "containers": [2], "keys": [[]], "certificates": [true],
                "publicKeys": [{"cardKeys": [3]}], "files": [null], "codes": {"1": 5}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.bytes);
        EXPECT_EQ(ReadInChild(), 1);
    }
    // Accepted images, even those with wrong kinds of entries, must log nothing.
    EXPECT_EQ(Read(log), "");
}

// A change writes the whole image back: every member of the reader and of
// the card as it was read, with only the changed code different.
TEST_F(SimCardImageTest, ChangeWritesTheWholeImageBack)
{
    // Every reader and card member has a non-default value, so any member dropped or reset on
    // write-back shows up as a difference.
    const std::string before = R"({"reader": {"name": "Sim Reader", "kind": 2, "pinPad": true, "cardKind": 3, "noPair": true},
        "card": {"id": ")" + kCardId + R"(", "pinPadIndicator": true, "validity": "01022030101112",
            "freeSpace": 4000,
            "pinDescriptions": [{"flags": 1, "count": 2, "days": 30}, {"flags": 4, "count": 5, "days": 60}],
            "padEntries": ["111111", "222222"],
            "codes": {"1": {"pinSha256": "aa", "pukSha256": "bb", "tries": 1, "maxTries": 3, "pukTries": 9,
                            "initialized": false},
                      "2": {"pinSha256": "cc", "pukSha256": "dd", "tries": 2, "maxTries": 5, "pukTries": 7,
                            "initialized": true}},
            "containers": [{"number": 1, "name": "c1", "created": "01012025000000"}],
            "keys": [{"number": 2, "container": 1, "name": "k1", "ec": false},
                     {"number": 3, "container": 1, "name": "k2", "ec": true}],
            "certificates": [{"number": 4, "container": 1, "name": "cert", "der": "3003020101"}],
            "publicKeys": [{"number": 5, "container": 1, "name": "pub",
                            "cardKeys": [{"type": 0, "modulus": "c0ffee01", "exponent": "010001"},
                                         {"type": 1, "curve": 1, "point": "04aabbcc"}]}],
            "files": [{"number": 6, "type": 7, "area": 8, "value": 9, "keyNumber": 10, "name": "f", "text": "t",
                       "content": "0102"}]}})";
    Write(before);
    sorvatp11::ReaderSetup setup = sorvatp11::ReadReaderSetup(image);
    setup.hasCard = true;
    const auto card = sorvatp11::MakeSimCard(image, setup);
    const std::string pin = "123456";
    // InitAuthCode returns 0 on success. Code 1 starts with initialized false and tries 1.
    ASSERT_EQ(card->InitAuthCode(1, reinterpret_cast<const unsigned char*>(pin.data()), pin.size()), 0u);

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), digest);
    std::string pinHex;
    for (unsigned char b : digest)
        pinHex += "0123456789abcdef"[b >> 4], pinHex += "0123456789abcdef"[b & 15];
    rapidjson::Document expected;
    expected.Parse(before.c_str());
    ASSERT_FALSE(expected.HasParseError());
    auto& code = expected["card"]["codes"]["1"];
    code["pinSha256"].SetString(pinHex.c_str(), static_cast<rapidjson::SizeType>(pinHex.size()),
                                expected.GetAllocator());
    // tries becomes 3, the maxTries of code 1, and initialized becomes true. Every other value in
    // before must come back unchanged.
    code["tries"].SetUint(3);
    code["initialized"].SetBool(true);
    rapidjson::Document written;
    written.Parse(Read(image).c_str());
    ASSERT_FALSE(written.HasParseError());
    // rapidjson matches object members by name, so only names and values matter, not the order in
    // the written file.
    EXPECT_TRUE(written == expected) << Read(image);
}

TEST_F(SimCardImageTest, MissingImageIsAReaderWithoutACardAndSaysNothing)
{
    // No image was written, so the setup must be refused entirely and no log file created.
    EXPECT_EQ(ReadInChild(), 0);
    EXPECT_FALSE(fs::exists(log));
}

}  // namespace
