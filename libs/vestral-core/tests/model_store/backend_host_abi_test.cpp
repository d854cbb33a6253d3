/*
 * Checks how a BackendHostAbi record is read from JSON, in object and in array form, and how two
 * records are compared. required() produces the mandatory members without braces, so a test can
 * put its own members before or after them, and error_of() reduces a read to its error text. The
 * refusal texts include line and column, which makes them sensitive to the length of the values in
 * required().
 */
#include "backend/backend_host_abi.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace vestral::backend {
namespace {

// The eight keys without a default, as members; `without` leaves one out.
std::string required(std::string_view without = "") {
    // The order and length of these members feed into expected columns below, such as 92 for the
    // repeated "crt" and 187 for the missing fingerprint.
    static const std::pair<std::string_view, std::string_view> members[] = {
        {"schema_version", "3"}, {"fingerprint", "\"f\""}, {"target", "\"x86_64-pc-windows-msvc\""},
        {"crt", "\"static\""}, {"ggml_backend_api_version", "2"}, {"ggml_revision", "\"r\""},
        {"ggml_headers_sha256", "\"h\""}, {"vestral_ffi_sha256", "\"v\""}};
    std::string out;
    for (const auto& [key, value] : members) {
        // Skipping a key lets a row supply its own version of it without causing a duplicate field
        // error. The default empty name equals no key, so all members stay.
        if (key == without) continue;
        out += (out.empty() ? "\"" : ",\"") + std::string(key) + "\":" + std::string(value);
    }
    return out;
}

std::string error_of(const std::string& text) {
    auto r = json::from_text<BackendHostAbi>(text);
    // A successful read returns a marker, so a text that should have been refused shows up as a
    // plain mismatch.
    return r ? std::string("<ok>") : r.error().to_string();
}

// The unknown "extra" key with its nested value is skipped without an error, and the three
// optional texts come out empty when absent.
TEST(BackendHostAbiRecord, RequiredKeysReadAndOptionalTextsDefaultToEmpty) {
    auto abi = json::from_text<BackendHostAbi>("{" + required() + R"(,"extra":{"nested":[{"deep":null}]}})");
    ASSERT_TRUE(abi) << abi.error().to_string();
    EXPECT_EQ(abi->schema_version, 3u);
    EXPECT_EQ(abi->target, "x86_64-pc-windows-msvc");
    EXPECT_EQ(abi->ggml_backend_api_version, 2u);
    EXPECT_EQ(abi->vestral_ffi_sha256, "v");
    EXPECT_EQ(abi->toolchain, "");
    EXPECT_EQ(abi->compile_flags_sha256, "");
    EXPECT_EQ(abi->vestral_extension_sha256, "");

    // Zero and 4294967295 are the ends of the u32 range, and both must be accepted in both number
    // fields.
    for (std::string bound : {"0", "4294967295"}) {
        auto edge = json::from_text<BackendHostAbi>("[" + bound + R"(,"f","t","c","","",)" + bound + R"(,"r","h","v"])");
        ASSERT_TRUE(edge) << bound << ": " << edge.error().to_string();
        EXPECT_EQ(edge->schema_version, std::stoul(bound));
        EXPECT_EQ(edge->ggml_backend_api_version, std::stoul(bound));
    }
}

// Columns count from 1 and a bad value is reported at its last character: in {"toolchain":null the
// null ends at 17. A missing field is reported at the closing brace, and the first one in field
// order is named. "Invalid length" gives the zero-based position of the first required element not
// found: after four elements the two optional texts at 4 and 5 default, so it says 6. A twelfth
// element is refused where it starts, at column 44.
TEST(BackendHostAbiRecord, RefusalTexts) {
    struct Row {
        std::string text;
        std::string error;
    } rows[] = {
        {R"({"toolchain":null,)" + required() + "}", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"schema_version":"3",)" + required("schema_version") + "}",
         "invalid type: string \"3\", expected u32 at line 1 column 21"},
        {R"({"schema_version":3.0,)" + required("schema_version") + "}",
         "invalid type: floating point `3.0`, expected u32 at line 1 column 21"},
        {R"({"schema_version":3e0,)" + required("schema_version") + "}",
         "invalid type: floating point `3.0`, expected u32 at line 1 column 21"},
        {R"({"schema_version":-1,)" + required("schema_version") + "}",
         "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {R"({"schema_version":4294967296,)" + required("schema_version") + "}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        // A key differing only in letter case is someone else's key.
        {R"({"Fingerprint":"f",)" + required("fingerprint") + "}",
         "missing field `fingerprint` at line 1 column 187"},
        {R"({"crt":"static",)" + required() + "}", "duplicate field `crt` at line 1 column 92"},
        {R"({"target":"t"})", "missing field `schema_version` at line 1 column 14"},
        {R"(3)", "invalid type: integer `3`, expected struct BackendHostAbi at line 1 column 1"},
        {R"(null)", "invalid type: null, expected struct BackendHostAbi at line 1 column 4"},
        {R"([3,"f","t","c","tc","cf",2,"r","h"])",
         "invalid length 9, expected struct BackendHostAbi with 11 elements at line 1 column 35"},
        {R"([3,"f","t","c"])", "invalid length 6, expected struct BackendHostAbi with 11 elements at line 1 column 15"},
        {R"([3,"f","t","c","tc","cf",2,"r","h","v","e","more"])", "trailing characters at line 1 column 44"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_of(row.text), row.error) << row.text;
}

// Array elements are matched by position, so toolchain and compile flags must be present to reach
// the later ones. The distinct values show that each landed in its own field.
TEST(BackendHostAbiRecord, ArrayFormMayLeaveOutOnlyTheLastText) {
    auto ten = json::from_text<BackendHostAbi>(R"([3,"f","t","c","tc","cf",2,"r","h","v"])");
    ASSERT_TRUE(ten) << ten.error().to_string();
    EXPECT_EQ(ten->toolchain, "tc");
    EXPECT_EQ(ten->compile_flags_sha256, "cf");
    EXPECT_EQ(ten->vestral_ffi_sha256, "v");
    EXPECT_EQ(ten->vestral_extension_sha256, "");
    auto eleven = json::from_text<BackendHostAbi>(R"([3,"f","t","c","tc","cf",2,"r","h","v","e"])");
    ASSERT_TRUE(eleven);
    EXPECT_EQ(eleven->vestral_extension_sha256, "e");
}

TEST(BackendHostAbiRecord, EqualityTakesEveryFieldByteForByte) {
    const std::string a = "{" + required() + R"(,"toolchain":"msvc 19.40","vestral_extension_sha256":"abcd"})";
    // Other member order and extra whitespace; equality has to depend on the values read, not on
    // the JSON text.
    const std::string reordered =
        R"({ "vestral_extension_sha256" : "abcd",
             "toolchain":"msvc 19.40", )" + required() + "\n}";
    auto base = json::from_text<BackendHostAbi>(a);
    auto same = json::from_text<BackendHostAbi>(reordered);
    ASSERT_TRUE(base && same);
    EXPECT_TRUE(host_abi_equals(*base, *same));

    // Each variant starts from base and changes one field. Letter case in a digest and a single
    // trailing space are both enough to make records unequal.
    auto upper = *base;
    upper.vestral_extension_sha256 = "ABCD";
    EXPECT_FALSE(host_abi_equals(*base, upper));
    auto api = *base;
    api.ggml_backend_api_version += 1;
    EXPECT_FALSE(host_abi_equals(*base, api));
    auto toolchain = *base;
    toolchain.toolchain += " ";
    EXPECT_FALSE(host_abi_equals(*base, toolchain));
}

}  // namespace
}  // namespace vestral::backend
