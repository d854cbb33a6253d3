/*
 * Tests the checksum, parsing and validation of the stored default selection. SelectionDoc
 * supplies the document text, most tests write it as default-selection.json under a fresh
 * StoreTree home, and read_active_selection reads it back. That call has three outcomes the tests
 * keep apart: an error, success with no value when there is no file, and success with a selection.
 * Unless a case sets the checksum itself, it is computed after the edit, so a refusal comes from
 * the edited field and not from a stale checksum.
 */
#include "model_store/selection_document.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/sha256.h"
#include "selection_fixture.h"

namespace vestral::model_store {
namespace {

using testing::installed_selection;
using testing::SelectionDoc;
using testing::StoreTree;

const std::string kDigest = testing::digest_of('a');

TEST(SelectionChecksum, CompactCanonicalFormWithEscapes) {
    ActiveModelSelectionV2 s;
    s.selection_generation = 42;
    s.status = SelectionStatus::NotInstalled;
    s.model_id = "a\"b\\c\n\x01\t\b\f\r\xc3\xa9";
    // The size is the largest uint64_t, which has to be printed digit for digit; passing through a
    // double would round it. The digest keeps its upper case, since the checksum hashes values as
    // they stand.
    s.expected_pack = ExpectedPackIdentityV2{"AB", 18446744073709551615u};
    s.quant_preference = pull::QuantPreference::pinned("q4km");
    s.execution_intent = "x";
    // The checksum member is hashed as an empty string, so what is stored here must not change the
    // result.
    s.checksum = "ignored";
    // Unset optionals are written as null instead of being left out. The raw string breaks off
    // around \xc3\xa9 because a raw literal would keep those escapes as text instead of turning
    // them into bytes.
    const std::string compact =
        R"({"schema_version":2,"selection_generation":42,"status":"not_installed","pull":null,)"
        R"("model_id":"a\"b\\c\n\u0001\t\b\f\r)" "\xc3\xa9" R"(","quant":null,"architecture_id":null,)"
        R"("expected_pack":{"sha256":"AB","size_bytes":18446744073709551615},)"
        R"("quant_preference":{"mode":"pinned","quant":"q4km"},"execution_intent":"x","checksum":""})";
    EXPECT_EQ(selection_checksum(s), sha256_hex(compact));
}

TEST(SelectionChecksum, MatchesTheDocumentAsRead) {
    auto doc = installed_selection("m", "q8_0", kDigest, 5);
    auto parsed = parse_active_selection(doc.text());
    ASSERT_TRUE(parsed) << parsed.error();
    // The text is laid out over several lines, yet the hash is taken over the compact form.
    // Equality here shows that the parsed fields write back to the same compact bytes as the
    // fixture's own writer.
    EXPECT_EQ(selection_checksum(*parsed), doc.correct_checksum());
    EXPECT_EQ(parsed->checksum, doc.correct_checksum());
}

struct ValidationCase {
    std::string name;
    // Runs on a valid installed document before its text is made, so a checksum left unset follows
    // the edit.
    std::function<void(SelectionDoc&)> edit;
    std::string message;  // empty: valid
};

// GoogleTest prints a parameter through this operator when it names a case or reports a failure;
// without it the struct would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const ValidationCase& c) { return os << c.name; }

class SelectionValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(SelectionValidation, ReadsAndValidates) {
    const auto& c = GetParam();
    StoreTree tree;
    auto doc = installed_selection("m", "q8_0", kDigest, 5);
    c.edit(doc);
    const auto path = tree.home() / "default-selection.json";
    testing::write_bytes(path, doc.text());
    auto read = read_active_selection(tree.home());
    if (c.message.empty()) {
        ASSERT_TRUE(read) << read.error().to_string();
        // Success alone is not enough: a missing file also reads without error, but gives an empty
        // optional.
        ASSERT_TRUE(read->has_value());
        return;
    }
    ASSERT_FALSE(read);
    // The kind is checked besides the text, since an I/O failure on the same file is a different
    // variant.
    ASSERT_TRUE(std::holds_alternative<DefaultSelectionError::Corrupt>(read.error().kind));
    EXPECT_EQ(read.error().to_string(), "corrupt active model selection at " + path.string() + ": " + c.message);
}

auto intent(std::string value) {
    // Captures the value by copy, because the lambda runs long after this function's parameter is
    // gone.
    return [value](SelectionDoc& d) { d.execution_intent = value; };
}

// An intent may have several pieces joined by colons, as in "cpu:whisper_small". The cases below
// refuse an empty piece ("a::b", ":a", "a:"), a piece that is "." or contains "..", and a slash or
// backslash.
const std::string kBadIntent = "execution_intent must be a non-empty logical value";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionValidation,
    ::testing::Values(
        ValidationCase{"installed", [](SelectionDoc&) {}, ""},
        ValidationCase{"unset_without_preference_key",
                       [](SelectionDoc& d) {
                           // Starts from a bare document because an unset record must not name a
                           // model, pull or pack. The preference key is missing from the text, but
                           // the checksum was taken with {"mode":"auto"} in place, so the reader
                           // has to fill in that default before it hashes.
                           d = SelectionDoc{};
                           d.status = "unset";
                           d.write_quant_preference = false;
                       },
                       ""},
        ValidationCase{"generation_changed", [](SelectionDoc& d) {
                           // Fixes the checksum while the generation is still 1. Left unset, it
                           // would be computed again for generation 2 and the document would be
                           // valid.
                           d.checksum = d.correct_checksum();
                           d.generation = 2;
                       }, "checksum mismatch"},
        ValidationCase{"upper_case_checksum",
                       [](SelectionDoc& d) {
                           // The same hash value in upper case is still refused: the comparison is
                           // exact and expects lower case.
                           std::string upper = d.correct_checksum();
                           for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                           d.checksum = upper;
                       },
                       "checksum mismatch"},
        ValidationCase{"schema_one_before_checksum",
                       [](SelectionDoc& d) {
                           d.schema_version = 1;
                           // The checksum is wrong too, so the expected message shows that the
                           // version is checked first. A document of another version is reported
                           // as such, not as damaged.
                           d.checksum = std::string(64, '0');
                       },
                       "unsupported schema_version 1"},
        ValidationCase{"intent_two_pieces", intent("cpu:whisper_small"), ""},
        ValidationCase{"intent_doubled_colon", intent("a::b"), kBadIntent},
        ValidationCase{"intent_leading_colon", intent(":a"), kBadIntent},
        ValidationCase{"intent_trailing_colon", intent("a:"), kBadIntent},
        ValidationCase{"intent_dots", intent("a..b:c"), kBadIntent},
        ValidationCase{"intent_slash", intent("a/b"), kBadIntent},
        ValidationCase{"intent_backslash", intent("a\\b"), kBadIntent},
        ValidationCase{"intent_dot", intent("."), kBadIntent},
        ValidationCase{"intent_empty", intent(""), kBadIntent},
        ValidationCase{"installed_pull_without_colon", [](SelectionDoc& d) { d.pull = "m"; },
                       "pull must not contain an absolute path"},
        ValidationCase{"not_installed_pull_without_colon",
                       [](SelectionDoc& d) {
                           // The same pull is refused in the installed case above. The status
                           // alone makes the difference, so the "model:quant" shape is required of
                           // installed records and not of this one.
                           d.pull = "m";
                           d.status = "not_installed";
                       },
                       ""},
        ValidationCase{"digest_of_63", [](SelectionDoc& d) { d.expected_pack->first = std::string(63, 'a'); },
                       "selected record is missing logical pack identity"},
        ValidationCase{"digest_upper_case", [](SelectionDoc& d) { d.expected_pack->first = std::string(64, 'A'); }, ""},
        ValidationCase{"installed_without_pack", [](SelectionDoc& d) { d.expected_pack.reset(); },
                       "selected record is missing logical pack identity"},
        ValidationCase{"not_installed_without_model",
                       [](SelectionDoc& d) {
                           // A present but empty model id counts as missing, and a record that is
                           // not installed still needs its logical identity.
                           d.status = "not_installed";
                           d.model_id = "";
                       },
                       "selected record is missing logical pack identity"},
        ValidationCase{"unset_with_model", [](SelectionDoc& d) { d.status = "unset"; },
                       "unset record contains a logical selection"},
        ValidationCase{"architecture_traversal", [](SelectionDoc& d) { d.architecture_id = "../x"; },
                       "architecture_id must be a non-empty logical value"},
        ValidationCase{"absolute_model", [](SelectionDoc& d) { d.model_id = "/etc"; },
                       "model_id must not contain an absolute path"},
        ValidationCase{"traversing_quant", [](SelectionDoc& d) { d.quant = "../q8"; },
                       "quant must not contain an absolute path"},
        ValidationCase{"not_installed_traversing_pull",
                       [](SelectionDoc& d) {
                           // This status lets a pull go without a colon, but a ".." component is
                           // refused all the same.
                           d.status = "not_installed";
                           d.pull = "a/../b";
                       },
                       "pull must not contain an absolute path"}));

TEST(SelectionReading, KeyOrderAndLayoutDoNotMatter) {
    StoreTree tree;
    auto doc = installed_selection("m", "q8_0", kDigest, 5);
    std::string compact = "{" + doc.members(doc.correct_checksum(), ",") + "}";
    // Move the checksum to the front and drop every layout byte.
    auto at = compact.find(",\"checksum\"");
    // Cuts at the comma before the checksum member. In {"a":1,"checksum":"x"}, 22 characters long,
    // the comma is at 6: substr(7, 14) takes the checksum member without the closing brace and
    // substr(1, 5) takes "a":1 without the opening one. Joined, they give {"checksum":"x","a":1}.
    std::string reordered = "{" + compact.substr(at + 1, compact.size() - at - 2) + "," + compact.substr(1, at - 1) + "}";
    testing::write_bytes(tree.home() / "default-selection.json", reordered);
    auto read = read_active_selection(tree.home());
    // The checksum still matches because it is taken over the fields in canonical order, not over
    // the bytes of the file.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ((*read)->model_id, "m");
    EXPECT_EQ((*read)->expected_pack, (ExpectedPackIdentityV2{kDigest, 5}));
}

TEST(SelectionReading, MalformedDocumentsAreCorrupt) {
    const auto base = installed_selection("m", "q8_0", kDigest, 5);
    // Replaces the first occurrence of `from`, which must be present: find would otherwise return
    // npos and replace would throw. The quotes in the search strings keep "quant" from matching
    // inside "quant_preference". The old checksum stays in the text, so a JSON message also shows
    // that parsing fails before the checksum matters.
    auto with = [&](std::string from, std::string to) {
        std::string text = base.text();
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text, reader_message;
    };
    const Case cases[] = {
        {with("\"pull\"", "\"extra\":1,\n  \"pull\""),
         "unknown field `extra`, expected one of `schema_version`, `selection_generation`, `status`, `pull`, "
         "`model_id`, `quant`, `architecture_id`, `expected_pack`, `quant_preference`, `execution_intent`, `checksum`"},
        {with("\"size_bytes\"", "\"x\":1,\"size_bytes\""), "unknown field `x`, expected `sha256` or `size_bytes`"},
        {with("\"installed\"", "\"Installed\""),
         "unknown variant `Installed`, expected one of `installed`, `not_installed`, `unset`"},
        {with("\"quant\":", "\"model_id\":\"n\",\n  \"quant\":"), "duplicate field `model_id`"},
        {with("\"execution_intent\"", "\"executed\""), "unknown field `executed`, expected one of `schema_version`, "
                                                       "`selection_generation`, `status`, `pull`, `model_id`, `quant`, "
                                                       "`architecture_id`, `expected_pack`, `quant_preference`, "
                                                       "`execution_intent`, `checksum`"},
        {"{}", "missing field `schema_version`"},
        {base.text() + "x", "trailing characters"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        StoreTree tree;
        const auto path = tree.home() / "default-selection.json";
        testing::write_bytes(path, c.text);
        auto read = read_active_selection(tree.home());
        ASSERT_FALSE(read) << c.text;
        // The comparison stops at " at line ", leaving the reported line and column open.
        const std::string prefix = "corrupt active model selection at " + path.string() + ": invalid JSON: " + c.reader_message + " at line ";
        EXPECT_TRUE(read.error().to_string().starts_with(prefix)) << read.error().to_string() << "\nwanted " << prefix;
    }
}

TEST(SelectionReading, AbsentAndUnreadable) {
    StoreTree tree;
    auto absent = read_active_selection(tree.home());
    ASSERT_TRUE(absent);
    // No file means that nothing was ever selected, which is a normal state and not an error.
    EXPECT_FALSE(absent->has_value());
    // A folder under the file's name makes the read fail with EISDIR even for root, which removed
    // permissions would not do. The failure is reported as I/O, not as a corrupt selection.
    std::filesystem::create_directory(tree.home() / "default-selection.json");
    auto unreadable = read_active_selection(tree.home());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().to_string(), "Could not read or write model pack file '" +
                                                  (tree.home() / "default-selection.json").string() + "': " +
                                                  IoError::from_errno(EISDIR).to_string());
}

TEST(SelectionNames, SafeComponents) {
    // A name starts with a letter or digit and may go on with letters, digits, '-', '_' and single
    // dots.
    for (std::string_view ok : {"a", "9", "whisper-small", "q4_k.m", "A.b-c_d"}) {
        EXPECT_TRUE(is_safe_selection_name_component(ok)) << ok;
    }
    // Two dots in a row are refused even inside a name, and so are bytes outside ASCII. The colon
    // is refused as well: it separates the pieces of an intent and cannot be part of one.
    for (std::string_view bad : {"", ".", "..", "a..b", "-a", "_a", ".a", "a/b", "a b", "a:b", "caf\xc3\xa9"}) {
        EXPECT_FALSE(is_safe_selection_name_component(bad)) << bad;
    }
}

// Builds the errors directly to fix their texts: NotCommitted puts a sentence before its reason,
// while Catalog passes its text through unchanged.
TEST(SelectionErrorText, VariantsWithoutAProducer) {
    EXPECT_EQ(DefaultSelectionError{DefaultSelectionError::NotCommitted{"busy"}}.to_string(),
              "default selection was not committed: busy");
    EXPECT_EQ(DefaultSelectionError{DefaultSelectionError::Catalog{"catalog text"}}.to_string(), "catalog text");
}

}  // namespace
}  // namespace vestral::model_store
