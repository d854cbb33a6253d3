/*
 * Pins the behaviour of the catalog signature code, mostly by its exact error text, so a reworded
 * message or a changed order of checks shows up as a failing row. A fixture signs a small catalog
 * with a test key; its tests then alter the manifest, the catalog bytes, the URL or the key table
 * and verify the outcome. Further tests cover the stored epoch floor, the cache files and the
 * place of the manifest beside its catalog. The tests that touch the disk work in temporary
 * folders of their own, so none relies on another having run.
 */
#include "catalog/catalog_signature.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "catalog/catalog_signature_manifest.h"
#include "catalog_signing.h"
#include "common/sha256.h"
#include "json/record.h"
#include "test_support.h"

namespace vestral::catalog {
namespace {

using testing::CatalogSigningKey;
using testing::TempDir;

// Serves both as the URL that gets signed and as the URL the verifier expects, so a manifest
// passes the URL check until a test changes one side. Its lower-case https scheme also matters:
// the key table test expects the local development key to be unknown for it.
const std::string kUrl = "https://catalog.example/v1/catalog.json";
const std::string kCatalog = "{\"schema_version\":1}\n";
const std::string kProdKey(kProductionCatalogKeyId);
const std::string kDevKey(kLocalDevCatalogKeyId);

// Folds success and failure into one string, so a table row can expect either outcome in the same
// column and a mismatch prints the real error text.
std::string verify_text(const std::expected<VerifiedCatalogSignature, CatalogSignatureError>& r) {
    return r ? "<verified>" : fmt_catalog_signature_error(r.error());
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string to_ascii_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Replaces the first match only, so the search text has to be specific enough to hit the intended
// place. A search text that isn't found records a failure, and the replace call then throws
// std::out_of_range, which ends the test instead of running it on unedited text.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Fixes the exact bytes that get signed. The blank before the URL must survive untrimmed, the
// lines keep this order, and the signature value has no line of its own, since it is computed over
// this text.
TEST(CatalogManifestMessage, SixLinesEachEndedByLineFeed) {
    CatalogSignatureManifest m{.schema_version = 1,
                               .catalog_url = " https://x/v1/catalog.json",
                               .catalog_sha256 = "ab",
                               .catalog_epoch = 7,
                               .signature = {.algorithm = "ed25519", .key_id = "k", .value = "00"}};
    EXPECT_EQ(catalog_manifest_message(m),
              "vestral.catalog_manifest.v1\nalgorithm:ed25519\nkey_id:k\ncatalog_url: https://x/v1/catalog.json\n"
              "catalog_sha256:ab\ncatalog_epoch:7\n");
}

// The two signing keys are declared ahead of the key table because members are initialized in
// declaration order and the table asks both for their public halves.
class ManifestVerification : public ::testing::Test {
protected:
    CatalogSigningKey production;
    CatalogSigningKey local_dev;
    // The production entry has to stay at index 0: the public key test overwrites that slot and
    // names the production key id in its expected messages.
    std::vector<TrustedCatalogKey> keys{{kProdKey, production.public_key_hex()}, {kDevKey, local_dev.public_key_hex()}};

    // Returns the manifest as a struct so that tests can edit fields after signing. The default
    // epoch 5 is also written out in the text replacements of the manifest reader test, so both
    // must change together.
    CatalogSignatureManifest signed_manifest(const std::string& url = kUrl, std::uint64_t epoch = 5) const {
        return production.sign_manifest(kCatalog, url, epoch, kProdKey);
    }
    // The URL here is the one the caller claims to have fetched from, not the one inside the
    // manifest; passing a different value is how the two can be made to disagree.
    std::string verify(const std::string& manifest, const std::string& url = kUrl,
                       const std::string& catalog = kCatalog) const {
        return verify_text(verify_catalog_signature(catalog, manifest, url, keys));
    }
};

TEST_F(ManifestVerification, ValidManifestGivesItsValues) {
    auto manifest = signed_manifest();
    auto result = verify_catalog_signature(kCatalog, testing::manifest_json(manifest), kUrl, keys);
    // Stops on failure, because the next check dereferences the result, which is undefined while
    // it holds an error.
    ASSERT_TRUE(result) << verify_text(result);
    EXPECT_EQ(*result, (VerifiedCatalogSignature{sha256_hex(kCatalog), kProdKey, 5}));

    // The value's hex may be upper case, and the layout of the manifest does not matter.
    manifest.signature.value = to_ascii_upper(manifest.signature.value);
    EXPECT_EQ(verify(json::to_text(manifest)), "<verified>");
}

TEST_F(ManifestVerification, ManifestReaderRefusesShapeFaults) {
    const std::string text = testing::manifest_json(signed_manifest());
    const std::string prefix = "Could not parse catalog signature manifest 'catalog.signature.json': ";
    struct Case {
        const char* name;
        std::string manifest;
        std::string starts_with;
    };
    // The edits depend on the layout of the generated JSON, such as the single blank in
    // "catalog_epoch": 5. The missing-key row removes the comma as well, so the text stays
    // well-formed and the complaint is about the field, not the syntax. Rows that expect the bare
    // prefix only require that parsing fails, leaving the detail open.
    const Case cases[] = {
        {"extra key", replace_once(text, "\"catalog_epoch\"", "\"extra\": 1,\n  \"catalog_epoch\""),
         prefix + "unknown field `extra`"},
        {"epoch twice", replace_once(text, "\"catalog_epoch\": 5", "\"catalog_epoch\": 5,\n  \"catalog_epoch\": 5"),
         prefix + "duplicate field `catalog_epoch`"},
        {"extra key in signature", replace_once(text, "\"algorithm\"", "\"note\": \"x\",\n    \"algorithm\""),
         prefix + "unknown field `note`"},
        {"missing key", replace_once(text, "\"catalog_epoch\": 5,", ""), prefix + "missing field `catalog_epoch`"},
        {"text after the object", text + "\n x", prefix + "trailing characters"},
        {"negative epoch", replace_once(text, "\"catalog_epoch\": 5", "\"catalog_epoch\": -5"), prefix},
        {"empty", "", prefix},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(verify(c.manifest).starts_with(c.starts_with)) << c.name << ": " << verify(c.manifest);
    }
    // Whitespace after the closing brace is accepted, in contrast to the row above where a stray x
    // follows the line feed.
    EXPECT_EQ(verify(text + " \t\r\n"), "<verified>");
}

// Edits are made after signing, so a row that changes a signed field would fail the signature
// check too. That the expected text names the field instead shows the field rules run before the
// cryptographic check.
TEST_F(ManifestVerification, FieldRulesInTheirOrder) {
    using Edit = std::function<void(CatalogSignatureManifest&)>;
    const std::string field = "Invalid catalog signature manifest field ";
    struct Case {
        const char* name;
        Edit edit;
        std::string expected;
    };
    // The short digest has 63 characters and the short value 127, each one below its required
    // length. The flipped digit becomes 0, or 1 if it already was 0, so it differs in every run
    // and is still valid hex. The last row sends epoch 6 under a signature made for 5, which
    // proves the epoch is covered by the signature.
    const Case cases[] = {
        {"schema 2 before every other rule",
         [](auto& m) {
             // Four rules are broken at once; the schema number has to win, since the meaning of
             // the other fields depends on it.
             m.schema_version = 2;
             m.catalog_url = "";
             m.catalog_epoch = 0;
             m.signature.algorithm = "rsa";
         },
         "Unsupported catalog signature schema_version 2"},
        {"blank url", [](auto& m) { m.catalog_url = "   "; }, field + "'catalog_url': must not be empty"},
        {"url with carriage return", [](auto& m) { m.catalog_url = kUrl + "\r"; },
         field + "'catalog_url': must not contain newlines"},
        {"empty digest", [](auto& m) { m.catalog_sha256 = ""; }, field + "'catalog_sha256': must not be empty"},
        {"key id with line feed", [](auto& m) { m.signature.key_id = "a\nb"; },
         field + "'signature.key_id': must not contain newlines"},
        {"blank value", [](auto& m) { m.signature.value = "\t"; }, field + "'signature.value': must not be empty"},
        {"epoch 0 before url mismatch",
         [](auto& m) {
             m.catalog_epoch = 0;
             m.catalog_url = "https://elsewhere/v1/catalog.json";
         },
         field + "'catalog_epoch': must be greater than zero"},
        {"trailing slash", [](auto& m) { m.catalog_url = kUrl + "/"; },
         "Catalog signature manifest URL mismatch: expected '" + kUrl + "', got '" + kUrl + "/'"},
        {"capital algorithm", [](auto& m) { m.signature.algorithm = "Ed25519"; },
         field + "'signature.algorithm': expected ed25519, got Ed25519"},
        {"upper-case digest", [](auto& m) { m.catalog_sha256 = to_ascii_upper(m.catalog_sha256); },
         field + "'catalog_sha256': expected 64 lowercase hex characters"},
        {"short digest", [](auto& m) { m.catalog_sha256.pop_back(); },
         field + "'catalog_sha256': expected 64 lowercase hex characters"},
        {"short value", [](auto& m) { m.signature.value.pop_back(); },
         field + "'signature.value': expected 128 hex characters"},
        {"value not hex", [](auto& m) { m.signature.value[3] = 'g'; },
         field + "'signature.value': expected 128 hex characters"},
        {"unknown key", [](auto& m) { m.signature.key_id = "someone-else"; },
         "Unknown catalog signature key id 'someone-else'"},
        {"flipped bit", [](auto& m) { m.signature.value[10] = m.signature.value[10] == '0' ? '1' : '0'; },
         "Catalog signature verification failed for key '" + kProdKey + "'"},
        {"other epoch than signed", [](auto& m) { m.catalog_epoch = 6; },
         "Catalog signature verification failed for key '" + kProdKey + "'"},
    };
    for (const auto& c : cases) {
        // Each row starts from a newly signed manifest, so one edit cannot leak into the next.
        auto manifest = signed_manifest();
        c.edit(manifest);
        EXPECT_EQ(verify(testing::manifest_json(manifest)), c.expected) << c.name;
    }
}

// One extra line feed changes the digest although the manifest and its signature remain intact.
// The message gives the manifest's digest first and the computed one second.
TEST_F(ManifestVerification, DigestCoversTheExactBytes) {
    const std::string manifest = testing::manifest_json(signed_manifest());
    EXPECT_EQ(verify(manifest, kUrl, kCatalog + "\n"),
              "Catalog sha256 mismatch: expected " + sha256_hex(kCatalog) + ", got " + sha256_hex(kCatalog + "\n"));
}

TEST_F(ManifestVerification, NonCanonicalScalarIsRefused) {
    // s + L verifies under a checker that reduces s instead of refusing it.
    auto manifest = signed_manifest();
    // Stored with the least significant byte first, matching the direction in which the loop below
    // carries.
    const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::string& hex = manifest.signature.value;
    unsigned carry = 0;
    // The scalar s is the second half of an Ed25519 signature, so byte i sits at hex characters 64
    // + 2i and 65 + 2i. Adding 0xed to a first byte of 0x20 gives 0x10d: 0d is written back and 1
    // is carried. No carry is left at the end, because s is below L and twice L still fits in 32
    // bytes.
    for (int i = 0; i < 32; ++i) {
        unsigned byte = std::stoul(hex.substr(64 + 2 * i, 2), nullptr, 16) + order[i] + carry;
        carry = byte >> 8;
        // Two digits are written even for small bytes, which keeps the value at 128 characters; a
        // shorter one would be refused by the length rule and never reach the scalar check.
        hex.replace(64 + 2 * i, 2, fmt::format("{:02x}", byte & 0xff));
    }
    EXPECT_EQ(verify(testing::manifest_json(manifest)),
              "Catalog signature verification failed for key '" + kProdKey + "'");
}

TEST_F(ManifestVerification, PublicKeyFaults) {
    const std::string manifest = testing::manifest_json(signed_manifest());
    const std::string prefix = "Invalid catalog signature public key for '" + kProdKey + "': ";
    struct Case {
        std::string key;
        std::string expected;
    };
    // Length is judged before content: 63 digits fail on the count, while 64 characters ending in
    // z pass it and fail as invalid hex.
    const Case cases[] = {
        {"", prefix + "Invalid catalog signature manifest field 'public_key_hex': expected 64 hex characters"},
        {std::string(63, 'a'),
         prefix + "Invalid catalog signature manifest field 'public_key_hex': expected 64 hex characters"},
        {std::string(63, 'a') + "z", prefix + "Invalid catalog signature manifest field 'public_key_hex': invalid hex"},
        // y = 2 is on no point of the curve; y = 3 is, but it is not the signing key.
        {"02" + std::string(62, '0'), prefix + "signature error"},
        {"03" + std::string(62, '0'), "Catalog signature verification failed for key '" + kProdKey + "'"},
    };
    for (const auto& c : cases) {
        keys[0].public_key_hex = c.key;
        EXPECT_EQ(verify(manifest), c.expected) << c.key;
    }
    // Blanks around a key and upper-case digits are fine.
    keys[0].public_key_hex = "  " + to_ascii_upper(production.public_key_hex()) + "\n";
    // With a good key back in the slot the same manifest verifies, so the refusals above came from
    // the key text alone.
    EXPECT_EQ(verify(manifest), "<verified>");
}

// The local development key signs every manifest here, so the outcome depends only on whether the
// table built for the URL offers that key.
TEST_F(ManifestVerification, KeyTableFollowsTheCatalogUrl) {
    CatalogTrust trust{.production_public_key_hex = production.public_key_hex(),
                       .local_dev_public_key_hex = local_dev.public_key_hex()};
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {kUrl, "Unknown catalog signature key id '" + kDevKey + "'"},
        {"https://", "Unknown catalog signature key id '" + kDevKey + "'"},
        {"HTTPS://catalog.example/v1/catalog.json", "<verified>"},
        {"file:///srv/cat/catalog.json", "<verified>"},
        {"/srv/cat/catalog.json", "<verified>"},
    };
    for (const auto& c : cases) {
        // Signed for the row's own URL, so a URL mismatch cannot hide the answer about the key.
        auto manifest = local_dev.manifest_text(kCatalog, c.url, 3, kDevKey);
        auto offered = trusted_catalog_keys(trust, c.url);
        EXPECT_EQ(verify_text(verify_catalog_signature(kCatalog, manifest, c.url, offered)), c.expected) << c.url;
    }
    // A plain path would normally get the local development key, as the rows above show; this
    // entry point refuses it even there.
    EXPECT_EQ(verify_text(
                  verify_with_production_key(trust, kCatalog, local_dev.manifest_text(kCatalog, "/c", 3, kDevKey), "/c")),
              "Unknown catalog signature key id '" + kDevKey + "'");
    EXPECT_TRUE(is_local_dev_catalog_key(kDevKey));
    EXPECT_FALSE(is_local_dev_catalog_key(kProdKey));
    // The id is compared exactly, without trimming.
    EXPECT_FALSE(is_local_dev_catalog_key(kDevKey + " "));
}

std::string epoch_text(const std::expected<void, CatalogSignatureError>& r) {
    return r ? "<ok>" : fmt_catalog_signature_error(r.error());
}

TEST(CatalogEpoch, CheckAgainstTheStoredFloor) {
    const std::string field = "Invalid catalog signature manifest field 'catalog_epoch': ";
    struct Case {
        // An absent value means that no epoch file exists, which differs from an empty file: the
        // first accepts epoch 1, the second is a parse error.
        std::optional<std::string> stored;
        std::uint64_t received;
        std::string expected;
    };
    // An epoch equal to the floor passes, so the same catalog can be loaded again; only a lower
    // one, such as 41 against 42, is a rollback. Surrounding whitespace and a leading plus are
    // tolerated. The long number is 2 to the power of 64, one more than a 64-bit unsigned integer
    // holds.
    const Case cases[] = {
        {std::nullopt, 1, "<ok>"},
        {std::nullopt, 0, field + "must be greater than zero"},
        {"42", 42, "<ok>"},
        {"42", 43, "<ok>"},
        {"42", 41, "Catalog epoch rollback rejected: received 41, highest seen 42"},
        {" \n42\n\t", 41, "Catalog epoch rollback rejected: received 41, highest seen 42"},
        {"+42\n", 42, "<ok>"},
        {"", 5, field + "could not parse stored epoch: cannot parse integer from empty string"},
        {"abc", 5, field + "could not parse stored epoch: invalid digit found in string"},
        {"-1", 5, field + "could not parse stored epoch: invalid digit found in string"},
        {"18446744073709551616", 5, field + "could not parse stored epoch: number too large to fit in target type"},
        {"0", 5, field + "must be greater than zero"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.stored) testing::write_bytes(dir / "catalog.epoch", *c.stored);
        EXPECT_EQ(epoch_text(check_catalog_epoch(dir.path(), c.received)), c.expected) << c.stored.value_or("<none>");
    }
}

TEST(CatalogEpoch, UnreadableFloorIsAReadError) {
    TempDir dir;
    // The byte 0xff cannot occur in UTF-8, so the read itself fails before the digits are looked
    // at.
    testing::write_bytes(dir / "catalog.epoch", "4\xff");
    EXPECT_EQ(
        epoch_text(check_catalog_epoch(dir.path(), 5)),
        "Could not read catalog epoch '" + (dir / "catalog.epoch").string() + "': stream did not contain valid UTF-8");
}

TEST(CatalogEpoch, StoreWritesDigitsAndLineFeedExceptForTheLocalDevelopmentKey) {
    TempDir dir;
    ASSERT_TRUE(store_catalog_epoch(dir.path(), {"d", kProdKey, 42}));
    EXPECT_EQ(testing::read_bytes(dir / "catalog.epoch"), "42\n");
    // Storing under the local development key reports success but leaves the file alone. Had 99
    // been written, later production catalogs with epochs from 43 to 98 would be refused as
    // rollbacks.
    ASSERT_TRUE(store_catalog_epoch(dir.path(), {"d", kDevKey, 99}));
    EXPECT_EQ(testing::read_bytes(dir / "catalog.epoch"), "42\n");
    EXPECT_EQ(epoch_text(store_catalog_epoch(dir.path(), {"d", kProdKey, 0})),
              "Invalid catalog signature manifest field 'catalog_epoch': must be greater than zero");

    // The folder is not created on demand; its absence comes back as a write error that names the
    // full file path.
    auto missing = dir / "missing";
    EXPECT_EQ(epoch_text(store_catalog_epoch(missing, {"d", kProdKey, 1})),
              "Could not write catalog epoch '" + (missing / "catalog.epoch").string() +
                  "': " + IoError::from_errno(ENOENT).to_string());
}

TEST(CatalogCacheFiles, ManifestIsWrittenUnchanged) {
    TempDir dir;
    // This text is not valid JSON and mixes in a carriage return, so the test fails if the writer
    // parses, reformats or converts line endings.
    const std::string manifest = "{ \"any\" :\r\n bytes }";
    ASSERT_TRUE(write_catalog_signature_manifest(dir.path(), manifest));
    EXPECT_EQ(testing::read_bytes(dir / "catalog.signature.json"), manifest);
    auto missing = dir / "missing";
    EXPECT_EQ(epoch_text(write_catalog_signature_manifest(missing, manifest)),
              "Could not write catalog signature manifest '" + (missing / "catalog.signature.json").string() +
                  "': " + IoError::from_errno(ENOENT).to_string());
}

TEST(CatalogCacheFiles, DegradedMarkerLayoutAndRemoval) {
    TempDir dir;
    // The quote and the line feed in the reason check the escaping. The expected text ends at the
    // brace, with no line feed after it.
    record_catalog_degraded(dir.path(), "cache", "said \"why\"\nand where");
    EXPECT_EQ(testing::read_bytes(dir / "catalog.degraded.json"),
              "{\n  \"tier\": \"cache\",\n  \"reason\": \"said \\\"why\\\"\\nand where\"\n}");
    clear_catalog_degraded(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / "catalog.degraded.json"));
    // Clearing a second time, with the marker already gone, must be harmless.
    clear_catalog_degraded(dir.path());
    record_catalog_degraded(dir / "missing", "local", "x");  // silently nothing
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(CatalogSignatureLocation, ManifestBesideItsCatalog) {
    struct Case {
        std::string location;
        std::string expected;
    };
    // Only the last path segment is swapped, and a query such as ?token=1 is dropped. A bare file
    // name gives a bare file name, and the spelling of the scheme is kept.
    const Case cases[] = {
        {"https://catalog.example/v1/catalog.json", "https://catalog.example/v1/catalog.signature.json"},
        {"https://h/v1/catalog.json?token=1", "https://h/v1/catalog.signature.json"},
        {"https://catalog.example", "https://catalog.signature.json"},
        {"file:///srv/cat/catalog.json", "file:///srv/cat/catalog.signature.json"},
        {"/srv/cat/catalog.json", "/srv/cat/catalog.signature.json"},
        {"catalog.json", "catalog.signature.json"},
        {"HTTPS://h/v1/catalog.json", "HTTPS://h/v1/catalog.signature.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog_signature_location(c.location), c.expected) << c.location;
}

}  // namespace
}  // namespace vestral::catalog
