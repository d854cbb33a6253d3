/*
 * Checks how a qualification scope, taken from the environment, leads to a stored record that
 * selects a backend pack. The scope is trimmed and hashed, the hash names the record file below
 * the home folder, and the record must in turn carry that same hash and the hash of the cached
 * catalog. The tests go from scope rules to reading a record and then to the full selection. Where
 * several things are wrong at once, the expected error shows which check comes first.
 */
#include "backend/qualification.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend/activation_state.h"
#include "common/sha256.h"
#include "test_support.h"

namespace vestral::backend {
namespace {

using K = BackendActivationError::Kind;
// Just long enough to be accepted, and it uses each of the four permitted punctuation characters.
const std::string kScope = "run-2026/gpu_0.a";  // 16 bytes
// Hashed as raw bytes, so even added whitespace makes it a different catalog.
const std::string kCatalog = R"({"models":[]})";

// Builds the complete message for one reason, so the tests compare the common prefix along with
// it.
std::string invalid(const std::string& reason) { return "backend qualification scope is invalid: " + reason; }

// Values are JSON source text, so strings bring their own quotes and numbers have none. That lets
// a test insert escapes or a value of another type. The scope and catalog digests are real ones,
// as both are compared during selection; the other two fingerprints only need the right form.
std::vector<std::pair<std::string, std::string>> good_record_fields() {
    return {{"schema_version", "1"},
            {"scope_sha256", "\"" + sha256_hex(kScope) + "\""},
            {"catalog_sha256", "\"" + sha256_hex(kCatalog) + "\""},
            {"backend_id", "\"vk-1\""},
            {"vendor", "\"vulkan\""},
            {"version", "\"1.0\""},
            {"artifact_fingerprint", "\"" + std::string(64, 'a') + "\""},
            {"host_abi_fingerprint", "\"" + std::string(64, 'b') + "\""},
            {"device_target", "\"vk_target\""},
            {"driver_version", "\"1.3.280\""},
            {"prepared_at_unix_seconds", "7"}};
}

// Replaces values by key and keeps the field order. A key that is not among the good fields is
// ignored without notice, so a misspelt one yields an unchanged valid record.
std::string record_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string out = "{";
    // Key and value are copies, which allows the value to be overwritten below.
    for (auto [key, value] : good_record_fields()) {
        for (const auto& [k, v] : changes) {
            if (k == key) value = v;
        }
        // Only the opening brace is there for the first field, so the length is 1 and no comma is
        // written.
        out += (out.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    }
    return out + "}";
}

// Gives each test its own home folder, so records and catalogs of one test are not seen by the
// next.
class QualificationHome : public ::testing::Test {
protected:
    testing::TempDir home;
    // Writes the bytes unchecked to the path derived from the scope, so the content may be
    // malformed or name another scope. Writing again for the same scope replaces the earlier
    // record.
    void write_record(const std::string& bytes, const std::string& scope = kScope) {
        auto path = qualification_record_path(home.path(), scope);
        // A failed assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(path.has_value());
        std::filesystem::create_directories(path->parent_path());
        testing::write_bytes(*path, bytes);
    }
};

TEST(QualificationScope, LengthAndBytesDecideAndTrimmingDoesNotChangeTheDigest) {
    // The first two sit on the limits, 16 and 192 characters; the third mixes letters, digits and
    // the permitted punctuation.
    for (const std::string& good : {std::string(16, 'a'), std::string(192, 'Z'), std::string("a-b.c/d_e0123456789")}) {
        auto digest = qualification_scope_sha256(good);
        ASSERT_TRUE(digest.has_value()) << good;
        EXPECT_EQ(*digest, sha256_hex(good));
    }
    // 15 and 193 lie just outside the limits. The others have an acceptable length, 18 or 19
    // bytes, so it is the space, backslash, colon or non-ASCII letter that gets them refused.
    for (const std::string& bad : {std::string(15, 'a'), std::string(193, 'a'), std::string("abcdefgh ijklmnopq"),
                                   std::string("abcdefgh\\ijklmnopq"), std::string("abcdefgh:ijklmnopq"),
                                   std::string("abcdefgh\xC3\xA9ijklmnopq")}) {
        auto digest = qualification_scope_sha256(bad);
        ASSERT_FALSE(digest.has_value()) << bad;
        EXPECT_EQ(digest.error().to_string(), invalid("scope must be 16-192 safe ASCII characters"));
    }
    // Trimming covers Unicode white space too, here the ideographic space U+3000, and happens
    // before the characters are checked; otherwise this scope would be refused.
    EXPECT_EQ(qualification_scope_sha256(" \t" + kScope + "\u3000").value(), sha256_hex(kScope));
    // Letter case is significant, so the scope is not lowered before hashing.
    EXPECT_NE(qualification_scope_sha256("R" + kScope.substr(1)).value(), sha256_hex(kScope));
    EXPECT_EQ(qualification_record_path("/h", kScope).value(),
              std::filesystem::path("/h/backends/qualification") / (sha256_hex(kScope) + ".json"));
}

TEST_F(QualificationHome, RecordReadsAsWrittenAndAbsentRecordIsNone) {
    auto none = read_qualification_pack(home.path(), kScope);
    ASSERT_TRUE(none.has_value());
    // Two layers: the call succeeded, and the value inside it says that there is no record. A
    // missing file is not an error at this level.
    EXPECT_FALSE(none->has_value());
    write_record(record_with({{"device_target", "\" vk_target\""}}));
    auto read = read_qualification_pack(home.path(), kScope);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->vendor, BackendVendor::Vulkan);
    // The leading space survives, so reading a record doesn't trim its texts.
    EXPECT_EQ((*read)->device_target, " vk_target");
    EXPECT_EQ((*read)->prepared_at_unix_seconds, 7u);
}

// The rows follow the order of the checks: schema first, then the form of the digests, then the
// binding to the scope, then the identity fields.
TEST_F(QualificationHome, RecordRefusalsInRuleOrder) {
    // All 64 characters are replaced by 'A', so the length is right and only the letter case is
    // wrong.
    const std::string upper_scope = "\"" + std::string(sha256_hex(kScope)).replace(0, 64, 64, 'A') + "\"";
    // A well-formed digest of a different scope, which passes the form check and can fail only on
    // the binding.
    const std::string other_scope = "\"" + sha256_hex("another-scope-000") + "\"";
    struct Case {
        std::string name;
        std::string bytes;
        K kind;
        std::string text;
    };
    // The catalog digest row breaks two rules at once and expects the earlier one to be reported.
    // A blank id counts as missing, and so does a driver version that is a word like "latest". The
    // last row is an array one element short, which fails in the parser and so has another kind.
    const std::vector<Case> cases{
        {"schema 2", record_with({{"schema_version", "2"}}), K::UnsupportedSchema,
         "backend activation state has unsupported schema 2"},
        {"upper-case scope digest", record_with({{"scope_sha256", upper_scope}}), K::QualificationScopeInvalid,
         invalid("scope_sha256 must be lowercase SHA-256")},
        {"bad catalog digest beats a wrong scope",
         record_with({{"scope_sha256", other_scope}, {"catalog_sha256", "\"x\""}}), K::QualificationScopeInvalid,
         invalid("catalog_sha256 must be lowercase SHA-256")},
        {"bad host ABI fingerprint", record_with({{"host_abi_fingerprint", "\"B\""}}), K::QualificationScopeInvalid,
         invalid("host_abi_fingerprint must be lowercase SHA-256")},
        {"wrong scope", record_with({{"scope_sha256", other_scope}}), K::QualificationScopeInvalid,
         invalid("record is bound to another scope")},
        {"word driver", record_with({{"driver_version", "\"latest\""}}), K::QualificationScopeInvalid,
         invalid("record identity is incomplete")},
        {"blank backend", record_with({{"backend_id", "\" \\t\""}}), K::QualificationScopeInvalid,
         invalid("record identity is incomplete")},
        {"ten elements", "[1,\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\"]", K::InvalidRecord,
         "invalid length 10, expected struct QualificationBackendPack with 11 elements"},
    };
    for (const Case& c : cases) {
        write_record(c.bytes);
        auto read = read_qualification_pack(home.path(), kScope);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error().kind(), c.kind) << c.name;
        // Only containment is required, so a row doesn't have to spell out what surrounds its
        // text, such as a position.
        EXPECT_NE(read.error().to_string().find(c.text), std::string::npos) << c.name << ": " << read.error().to_string();
    }
}

// One home folder is changed step by step, so each part relies on the state the previous one left.
// Where two faults are present together, the error shows which check runs first.
TEST_F(QualificationHome, SelectionDecidesInOrder) {
    write_record(record_with({}));
    testing::write_bytes(home / "catalog.json", kCatalog);
    {
        // A blank scope counts as none: nothing is selected and nothing fails, even though a valid
        // record exists.
        testing::ScopedEnv scope("VESTRAL_BACKEND_QUALIFICATION_SCOPE", " \t ");
        auto none = select_backend_qualification(home.path());
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
    }
    testing::ScopedEnv scope("VESTRAL_BACKEND_QUALIFICATION_SCOPE", " " + kScope + " ");
    // The scope is trimmed but this variable is not: only the exact text "1" counts, so " 1" and
    // "01" are refused along with "true".
    for (const char* not_offline : {"true", " 1", "01"}) {
        testing::ScopedEnv offline("VESTRAL_OFFLINE", not_offline);
        auto refused = select_backend_qualification(home.path());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), invalid("qualification children must set VESTRAL_OFFLINE=1"));
    }
    testing::ScopedEnv offline("VESTRAL_OFFLINE", "1");
    auto selected = select_backend_qualification(home.path());
    ASSERT_TRUE(selected.has_value()) << selected.error().to_string();
    ASSERT_TRUE(selected->has_value());
    EXPECT_EQ((*selected)->backend_id, "vk-1");

    // The JSON means the same, but the extra byte changes the digest that the record is bound to.
    testing::write_bytes(home / "catalog.json", kCatalog + " ");
    auto other_catalog = select_backend_qualification(home.path());
    ASSERT_FALSE(other_catalog.has_value());
    EXPECT_EQ(other_catalog.error().to_string(), invalid("qualification selector is bound to another cached catalog"));
    const std::string d(64, 'c');
    // The catalog still has its extra byte here, so this refusal shows that the activation state
    // is looked at before the catalog is compared.
    testing::write_bytes(backend_activation_state_path(home.path()),
                         "[2,\"p\",\"cuda\",\"1\",\"f\",\"h\",\"sm_89\",\"560.94\",\"" + d + "\",\"" + d +
                             "\",\"" + d + "\",\"" + d + "\",0]");
    auto product_home = select_backend_qualification(home.path());
    ASSERT_FALSE(product_home.has_value());
    EXPECT_EQ(product_home.error().to_string(),
              invalid("qualification home also contains a product activation selector"));
    testing::write_bytes(backend_activation_state_path(home.path()), "not json");
    auto unreadable_state = select_backend_qualification(home.path());
    ASSERT_FALSE(unreadable_state.has_value());
    EXPECT_EQ(unreadable_state.error().kind(), K::InvalidRecord);  // passed on unchanged
    // Removed so that the following errors can come only from the catalog and the record.
    std::filesystem::remove(backend_activation_state_path(home.path()));

    std::filesystem::remove(home / "catalog.json");
    auto unhashed = select_backend_qualification(home.path());
    ASSERT_FALSE(unhashed.has_value());
    // Only the start is compared, because the rest is the reason given for the failed read.
    EXPECT_TRUE(unhashed.error().to_string().starts_with(invalid("could not hash cached qualification catalog: ")));

    // The catalog is gone as well at this point, yet the missing record is what gets reported, so
    // the record is read before the catalog is hashed. With a scope set, a missing record is an
    // error, unlike in the plain read.
    std::filesystem::remove(*qualification_record_path(home.path(), kScope));
    auto missing = select_backend_qualification(home.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), invalid("scoped qualification selector is missing"));
}

}  // namespace
}  // namespace vestral::backend
