/*
 * Tests reading the stored record of an activated backend pack, the check of dotted version
 * numbers, and the gate that a catalog entry must pass before activation. The file tests build
 * JSON text from one good list of fields, write it below a temporary home and read it back. The
 * reader's result has two layers: an error, or an optional that is empty when there is no record.
 * The gate tests need no files and use a catalog entry filled in memory or parsed from JSON.
 */
#include "backend/activation_state.h"
#include "backend/dotted_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vestral::backend {
namespace {

using K = BackendActivationError::Kind;
const std::string kDigest(64, 'a');

// The thirteen keys in declared order, as raw JSON values.
std::vector<std::pair<std::string, std::string>> good_fields() {
    // Order matters: the array form is read by position, and tests reach entries by index, 2 for
    // `vendor` and 6 for `device_target`, or drop the last one. String values carry their own
    // quotes, because they are pasted into the JSON unchanged.
    return {{"schema_version", "2"},
            {"backend_id", "\"cuda-12\""},
            {"vendor", "\"cuda\""},
            {"version", "\"1.0.0\""},
            {"artifact_fingerprint", "\"f\""},
            {"host_abi_fingerprint", "\"h\""},
            {"device_target", "\"sm_89\""},
            {"driver_version", "\"560.94\""},
            {"qualification_source_catalog_sha256", "\"" + kDigest + "\""},
            {"hardware_evidence_sha256", "\"" + std::string(64, 'b') + "\""},
            {"correctness_matrix_sha256", "\"" + std::string(64, 'c') + "\""},
            {"correctness_receipts_sha256", "\"" + std::string(64, 'd') + "\""},
            {"activated_at_unix_seconds", "1700000000"}};
}

std::string object_of(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out = "{";
    // A length above 1 means something follows the opening brace, so a comma is due. Nothing is
    // escaped or checked for repeats, which lets tests build faulty objects.
    for (const auto& [key, value] : fields) out += (out.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return out + "}";
}

// The good record with some values replaced.
std::string with(const std::vector<std::pair<std::string, std::string>>& changes) {
    auto fields = good_fields();
    for (auto& field : fields) {
        for (const auto& [key, value] : changes) {
            // Replacement keeps the position of the field; a key that is not in the list changes
            // nothing.
            if (field.first == key) field.second = value;
        }
    }
    return object_of(fields);
}
std::string with(const std::string& key, const std::string& value) { return with({{key, value}}); }

class ActivationStateFile : public ::testing::Test {
protected:
    testing::TempDir home;
    void write(const std::string& bytes) {
        // An output stream does not create missing folders, so this comes first; a folder that
        // exists already is no error.
        std::filesystem::create_directories(home / "backends");
        // Binary mode keeps the bytes as given. Opening truncates, so a second write replaces the
        // record, and the temporary stream closes at the end of the statement, before a test reads
        // the file.
        std::ofstream(backend_activation_state_path(home.path()), std::ios::binary) << bytes;
    }
};

// Both absences are successes holding an empty optional, so a caller can tell a missing record
// from one that cannot be read.
TEST_F(ActivationStateFile, AbsentFolderOrFileIsNoActivation) {
    auto none = read_backend_activation_state(home.path());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    std::filesystem::create_directories(home / "backends");
    none = read_backend_activation_state(home.path());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST_F(ActivationStateFile, GoodRecordReadsAsWrittenInObjectAndArrayForm) {
    auto fields = good_fields();
    // An unknown key with a nested value is skipped, and the vendor word set below becomes
    // Unrecognized instead of failing the read.
    fields.emplace_back("extra", "[{\"a\":[1,{}]}]");
    fields[2].second = "\"metal\"";
    fields[6].second = "\" sm_89\"";
    write(object_of(fields) + " \r\n\t");
    auto read = read_backend_activation_state(home.path());
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_TRUE(read->has_value());
    const ActivatedBackendPack& pack = **read;
    EXPECT_EQ(pack.backend_id, "cuda-12");
    EXPECT_EQ(pack.vendor, BackendVendor::Unrecognized);
    EXPECT_EQ(pack.device_target, " sm_89");  // kept untrimmed
    EXPECT_EQ(pack.hardware_evidence_sha256, std::string(64, 'b'));
    EXPECT_EQ(pack.activated_at_unix_seconds, 1700000000u);

    std::string array = "[";
    // The array holds the thirteen values without names, so it starts from the untouched fields
    // and leaves out the extra one.
    for (const auto& [key, value] : good_fields()) array += (array.size() > 1 ? "," : "") + value;
    write(array + "]");
    auto from_array = read_backend_activation_state(home.path());
    ASSERT_TRUE(from_array.has_value()) << from_array.error().to_string();
    ASSERT_TRUE(from_array->has_value());
    EXPECT_EQ((*from_array)->vendor, BackendVendor::Cuda);
    EXPECT_EQ((*from_array)->correctness_receipts_sha256, std::string(64, 'd'));
}

TEST_F(ActivationStateFile, RefusalsNameTheirKindAndText) {
    const std::string prefix =
        "backend activation state at '" + backend_activation_state_path(home.path()).string() + "' is invalid: ";
    const std::string bindings = prefix + "activation qualification bindings must be lowercase SHA-256";
    const std::string live = "backend activation device target and live driver proof must be non-empty";
    std::string twelve = "[";
    auto fields = good_fields();
    // One value short of the record's thirteen, to reach the length check of the array form.
    fields.pop_back();
    for (const auto& [key, value] : fields) twelve += (twelve.size() > 1 ? "," : "") + value;
    twelve += "]";
    struct Case {
        std::string name;
        std::string bytes;
        K kind;
        std::string text;
    };
    // The rows fix the order of checks as well as the texts: schema 3 wins over a blank target,
    // and a blank target over a bad digest. The duplicate row closes the first string inside the
    // replaced value and adds a second `vendor`. 18446744073709551616 is one above the largest
    // u64, so it is read as a floating point number. U+3000 is a wide space and counts as blank.
    // The 0x digest is 2 + 62 = 64 characters long, so its `x` is what fails, not its length.
    const std::vector<Case> cases{
        {"empty", "", K::InvalidRecord, prefix + "EOF while parsing a value at line 1 column 0"},
        {"bom", "\xEF\xBB\xBF" + object_of(good_fields()), K::InvalidRecord,
         prefix + "expected value at line 1 column 1"},
        {"trailing object", object_of(good_fields()) + "{}", K::InvalidRecord, prefix + "trailing characters"},
        {"duplicate vendor", with("vendor", "\"cuda\",\"vendor\":\"hip\""), K::InvalidRecord,
         prefix + "duplicate field `vendor`"},
        {"twelve elements", twelve, K::InvalidRecord,
         prefix + "invalid length 12, expected struct ActivatedBackendPack with 13 elements"},
        {"time of 2^64", with("activated_at_unix_seconds", "18446744073709551616"), K::InvalidRecord,
         prefix + "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {"schema 1", with("schema_version", "1"), K::UnsupportedSchema,
         "backend activation state has unsupported schema 1"},
        {"schema 3 before the live identity", with({{"schema_version", "3"}, {"device_target", "\"\""}}),
         K::UnsupportedSchema, "backend activation state has unsupported schema 3"},
        {"blank target", with("device_target", "\"\\u3000 \""), K::LiveIdentityMissing, live},
        {"driver ending in a dot", with("driver_version", "\"560.\""), K::LiveIdentityMissing, live},
        {"blank target beats a bad digest", with({{"device_target", "\"  \""}, {"hardware_evidence_sha256", "\"X\""}}),
         K::LiveIdentityMissing, live},
        {"upper-case digest", with("correctness_matrix_sha256", "\"" + std::string(64, 'A') + "\""),
         K::InvalidRecord, bindings},
        {"63-character digest", with("hardware_evidence_sha256", "\"" + std::string(63, 'a') + "\""),
         K::InvalidRecord, bindings},
        {"0x digest", with("correctness_receipts_sha256", "\"0x" + std::string(62, 'a') + "\""), K::InvalidRecord,
         bindings},
    };
    for (const Case& c : cases) {
        write(c.bytes);
        auto read = read_backend_activation_state(home.path());
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error().kind(), c.kind) << c.name;
        // Comparing the start lets a row leave out a trailing part of the message, such as a line
        // and column.
        EXPECT_TRUE(read.error().to_string().starts_with(c.text)) << c.name << ": " << read.error().to_string();
    }
}

TEST_F(ActivationStateFile, BytesThatAreNotUtf8AreAReadFailure) {
    // The byte 0xFF occurs nowhere in valid UTF-8. It counts as a failure to read the file, not as
    // an invalid record.
    write("{\"backend_id\":\"\xFF\"}");
    auto read = read_backend_activation_state(home.path());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), K::ReadFailed);
    EXPECT_TRUE(read.error().to_string().ends_with(": stream did not contain valid UTF-8")) << read.error().to_string();
}

TEST(DottedDecimalVersion, AcceptsDigitGroupsOnly) {
    for (const char* good : {"560", "560.94", "31.0.101.5333"}) EXPECT_TRUE(is_dotted_decimal_version(good)) << good;
    // Empty groups and letters are refused, and so is a length of 65; the 64 digits tried below
    // still pass.
    for (const std::string& bad : std::vector<std::string>{"", ".5", "5.", "5..6", "v5", "5.a", std::string(65, '1')}) {
        EXPECT_FALSE(is_dotted_decimal_version(bad)) << bad;
    }
    EXPECT_TRUE(is_dotted_decimal_version(std::string(64, '1')));
}

TEST(CatalogActivationGate, OnlyActivatedWithAllSixEvidenceKeysPasses) {
    CatalogBackend entry;
    entry.id = "vk";
    auto& a = entry.activation;
    a.state = BackendActivationState::Activated;
    // Four digests here plus the device target and driver version below make up the six keys.
    a.qualification_source_catalog_sha256 = a.hardware_evidence_sha256 = a.correctness_matrix_sha256 =
        a.correctness_receipts_sha256 = kDigest;
    a.qualified_device_target = "vk_target";
    a.qualified_driver_version = "1.2";
    // The complete entry must pass first, otherwise the refusals below could come from a fault in
    // the entry itself.
    EXPECT_TRUE(require_catalog_activation(entry).has_value());

    struct Case {
        BackendActivationState state;
        bool drop_receipts;
        std::string word;
    };
    // The first row keeps the activated state but loses one key, and its refusal still says
    // `activated`. The other rows keep six good keys, so the state alone refuses them.
    for (const Case& c : std::vector<Case>{{BackendActivationState::Activated, true, "activated"},
                                           {BackendActivationState::PublishedInert, false, "published-inert"},
                                           {BackendActivationState::Qualified, false, "qualified"},
                                           {BackendActivationState::Revoked, false, "revoked"},
                                           {BackendActivationState::Unrecognized, false, "unknown"}}) {
        CatalogBackend refused = entry;
        refused.activation.state = c.state;
        if (c.drop_receipts) refused.activation.correctness_receipts_sha256.reset();
        auto gate = require_catalog_activation(refused);
        ASSERT_FALSE(gate.has_value()) << c.word;
        EXPECT_EQ(gate.error().kind(), K::CatalogStateRefused);
        EXPECT_EQ(gate.error().to_string(),
                  "backend pack 'vk' is " + c.word + " in the signed catalog and cannot be activated");
    }
}

TEST(CatalogActivationGate, StateWordsReadFromTheCatalog) {
    // A missing state reads as published-inert. The word `Activated` with a capital parses without
    // error but becomes unknown, and it is the gate that then refuses it.
    for (const auto& [activation_json, word] : std::vector<std::pair<std::string, std::string>>{
             {"{}", "published-inert"}, {R"({"state":"Activated"})", "unknown"}}) {
        auto activation = json::from_text<CatalogBackendActivation>(activation_json);
        ASSERT_TRUE(activation.has_value()) << activation.error().to_string();
        CatalogBackend entry;
        entry.id = "p";
        entry.activation = *activation;
        auto gate = require_catalog_activation(entry);
        ASSERT_FALSE(gate.has_value());
        EXPECT_EQ(gate.error().to_string(),
                  "backend pack 'p' is " + word + " in the signed catalog and cannot be activated");
    }
}

}  // namespace
}  // namespace vestral::backend
