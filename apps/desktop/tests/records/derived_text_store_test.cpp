/*
 * Checks that loading a derived text store picks the right document form by its version and
 * refuses bad input with a fixed message. `derived_text_store_from_bytes` gives a variant of the
 * version 3, version 2 and legacy documents, or an error string. The helper `load` folds both
 * outcomes into one string, so a test can compare a rewritten document or an error in the same
 * way. Version 2 and 3 failures give a general schema message, while legacy failures can add the
 * reader's reason with line and column. The later tests read the single records directly, without
 * the store's own message around the reason.
 */
#include "records/derived_text_store_records.h"

#include <filesystem>
#include <string>

#include "record_test_support.h"
#include "test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// The outcome of loading a document: the form and its records written back, or the error.
std::string load(std::string_view bytes) {
    // The visitor is generic, so whichever form was loaded is written back as that form,
    // compactly. No upgrade takes place on the way: a version 2 document comes out as version 2.
    auto loaded = derived_text_store_from_bytes(bytes);
    if (!loaded) return loaded.error();
    return std::visit([](const auto& doc) { return json::to_text(doc); }, *loaded);
}

TEST(DerivedTextStore, Fixtures) {
    // The assertion on the result must come before the `std::get` below it, as both the
    // dereference and the choice of form depend on a successful load.
    const auto v3 = derived_text_store_from_bytes(fixture("derived_text_store", "v3.json"));
    ASSERT_TRUE(v3) << v3.error();
    const auto& doc = std::get<StoreDocument>(*v3);
    ASSERT_EQ(doc.records.size(), 2u);
    // The two records cover both kinds of content and both states of completion: the plain one has
    // a completion time, the timed one has none. `std::get` throws if a record holds the other
    // kind, which also fails the test.
    EXPECT_EQ(std::get<PlainTextContent>(doc.records[0].content).text, "Hallo");
    EXPECT_EQ(doc.records[0].completed_at_ms, 1700000000500u);
    const auto& timed = std::get<TimedTranslationContent>(doc.records[1].content);
    ASSERT_EQ(timed.cues.size(), 1u);
    EXPECT_EQ(timed.cues[0].translated_text, "Salut");
    EXPECT_EQ(timed.cues[0].timing, (TimingPresence{"explicit", "explicit"}));
    EXPECT_FALSE(doc.records[1].completed_at_ms);
    ASSERT_EQ(doc.reservations.size(), 1u);
    EXPECT_EQ(doc.reservations[0].descriptor.cues.at(0).source_text, "Hi");
    EXPECT_EQ(doc.reservations[0].expires_at_ms, 1700000062000u);
    ASSERT_EQ(doc.tombstones.size(), 1u);
    EXPECT_EQ(doc.tombstones[0].history_id, "h0");

    // Written indented and read again, the document is unchanged.
    const std::string pretty = json::to_text(doc, json::Style::Pretty);
    // The indented form ends at the closing brace, with no line break after it.
    EXPECT_EQ(pretty.back(), '}');
    EXPECT_EQ(load(pretty), json::to_text(doc));

    // The legacy form keeps `text` directly in the record, where version 3 has a `content`
    // variant, so it is fetched as its own document type.
    const auto legacy = derived_text_store_from_bytes(fixture("derived_text_store", "legacy_v1.json"));
    ASSERT_TRUE(legacy) << legacy.error();
    const auto& old = std::get<LegacyStoreDocument>(*legacy);
    ASSERT_EQ(old.records.size(), 2u);
    EXPECT_EQ(old.records[1].text, "Hallo!");
    EXPECT_EQ(old.records[1].operation, "polish");

    // A valid version 2 document is accepted and keeps its version. The fixtures after it are
    // refused at different stages: by the schema of the version they claim, by an unsupported
    // version number, by a legacy record with an extra key, by unreadable JSON, or because no
    // usable version was found.
    EXPECT_EQ(load(fixture("derived_text_store", "v2.json")), R"({"version":2,"records":[]})");
    EXPECT_EQ(load(fixture("derived_text_store", "v2_with_reservations.json")), "The derived text store v2 schema is invalid; it was not overwritten.");
    EXPECT_EQ(load(fixture("derived_text_store", "v3_bad_content.json")), "The derived text store v3 schema is invalid; it was not overwritten.");
    EXPECT_EQ(load(fixture("derived_text_store", "legacy_v4.json")), "The derived text store schema or size is invalid; it was not overwritten.");
    // The legacy message carries the field list and the position in the fixture, so reformatting
    // that file changes the expected line and column.
    EXPECT_EQ(load(fixture("derived_text_store", "legacy_extra_key.json")),
              "The derived text store is damaged; it was not overwritten: unknown field `content`, expected one of `id`, `scopeId`, "
              "`trackId`, `version`, `sourceId`, `sourceRevision`, `operation`, `provider`, `profileId`, `text`, `createdAtMs` at "
              "line 3 column 76");
    EXPECT_EQ(load(fixture("derived_text_store", "damaged.json")), "The derived text store is damaged; it was not overwritten.");
    EXPECT_EQ(load(fixture("derived_text_store", "top_level_array.json")), "The derived text store version is missing; it was not overwritten.");
    EXPECT_EQ(load(fixture("derived_text_store", "version_float.json")), "The derived text store version is missing; it was not overwritten.");
}

TEST(DerivedTextStore, VersionSelection) {
    // The one answer for every version that can't be used as an unsigned 32-bit number. 4294967296
    // is 2^32, one past the largest such value, and gets the same message as a negative number, a
    // string or no version.
    const std::string missing = "The derived text store version is missing; it was not overwritten.";
    EXPECT_EQ(load(R"({"records":[]})"), missing);
    EXPECT_EQ(load(R"({"version":-1,"records":[]})"), missing);
    EXPECT_EQ(load(R"({"version":4294967296,"records":[]})"), missing);
    EXPECT_EQ(load(R"({"version":"3","records":[]})"), missing);
    // Empty input fails as JSON before a version is looked for, so it counts as damaged and not as
    // lacking a version.
    EXPECT_EQ(load(""), "The derived text store is damaged; it was not overwritten.");
    // Absent `reservations` are filled in and written as an empty array, but empty `tombstones`
    // are left out of the output. Null is not taken as absent for `reservations`.
    EXPECT_EQ(load(R"({"version":3,"records":[]})"), R"({"version":3,"records":[],"reservations":[]})");
    EXPECT_EQ(load(R"({"version":3,"records":[],"reservations":null})"),
              "The derived text store v3 schema is invalid; it was not overwritten.");
    // Column 35 is the closing quote of the second `version` key: the repeat is refused on its
    // name, before its equal value is read.
    EXPECT_EQ(load(R"({"version":1,"records":[],"version":1})"),
              "The derived text store is damaged; it was not overwritten: duplicate field `version` at line 1 column 35");
    // Version 0 is a readable number that matches no supported form, so it gets the schema message
    // instead of the one for a missing version. The legacy version 4 fixture ends the same way.
    EXPECT_EQ(load(R"({"version":0,"records":[]})"), "The derived text store schema or size is invalid; it was not overwritten.");
    // The record has ten values where eleven are needed. Column 67 is the bracket that closes it,
    // the point where the shortage is known.
    EXPECT_EQ(load(R"({"version":1,"records":[["a","s","t",1,"x",0,"op","pr","pf","text"]]})"),
              "The derived text store is damaged; it was not overwritten: invalid length 10, expected struct "
              "LegacyDerivedTextVersion with 11 elements at line 1 column 67");
}

// Tests both sides of the legacy limit: 10,000 records load and 10,001 are refused. The copies are
// identical, ids included, so loading must not depend on unique ids for this test to hold.
TEST(DerivedTextStore, LegacyRecordCountLimit) {
    const std::string record = R"(["v","s","t",1,"x",0,"translate","google_free","p","text",1])";
    auto document = [&](std::size_t count) {
        std::string text = R"({"version":1,"records":[)";
        // Puts a comma before each record except the first, since JSON allows none at the end of
        // an array.
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + record;
        return text + "]}";
    };
    auto at_limit = derived_text_store_from_bytes(document(10'000));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(std::get<LegacyStoreDocument>(*at_limit).records.size(), 10'000u);
    EXPECT_EQ(load(document(10'001)), "The derived text store schema or size is invalid; it was not overwritten.");
}

TEST(DerivedTextStore, LegacyRecord) {
    const std::string full = R"({"id":"v","scopeId":"s","trackId":"t","version":1,"sourceId":"x","sourceRevision":0,)"
                             R"("operation":"op","provider":"pr","profileId":"pf","text":"hi","createdAtMs":5})";
    // These rows read from text, so errors end in a position. A missing field is placed at the
    // closing brace, as in `{"scopeId":"s"}`, which is 15 characters long; a bad value is placed
    // at its own last character. A negative integer is an invalid value, while a fraction is an
    // invalid type.
    check_texts<LegacyDerivedTextVersion>({
        {full, full},
        {R"(["v","s","t",1,"x",0,"op","pr","pf","hi",5])", full},
        {R"({"id":"v","scopeId":"s","trackId":"t","version":1,"sourceId":"x","sourceRevision":0,"operation":"op","provider":"pr",)"
         R"("profileId":"pf","text":"hi"})",
         "missing field `createdAtMs` at line 1 column 146"},
        {R"({"scopeId":"s"})", "missing field `id` at line 1 column 15"},
        {R"({"version":"1"})", R"(invalid type: string "1", expected u64 at line 1 column 14)"},
        {R"({"createdAtMs":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
        {R"({"sourceRevision":-2})", "invalid value: integer `-2`, expected u64 at line 1 column 20"},
        {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
    });
}

TEST(DerivedTextStore, NestedRecords) {
    // A version record with all but its last field and the closing brace, so it can be closed as
    // it is to stand for one that was not completed.
    const std::string version_head = R"({"id":"v","scopeId":"s","trackId":"t","version":1,"sourceId":"x","sourceRevision":0,)"
                                     R"("operation":"op","provider":"pr","profileId":"pf","content":{"kind":"plain_text","text":"a"},)"
                                     R"("createdAtMs":5)";
    // The array form is stricter than the object form: `completedAtMs` may be absent from an
    // object, but an array must have all twelve values, so eleven are refused even though just
    // that one is lacking.
    check_values<DerivedTextVersion>({
        {R"(["v","s","t",1,"x",0,"op","pr","pf",["plain_text","a"],5])",
         "invalid length 11, expected struct DerivedTextVersion with 12 elements"},
        {R"({"id":"v","scopeId":"s","trackId":"t","version":1,"sourceId":"x","sourceRevision":0,"operation":"op","provider":"pr",)"
         R"("profileId":"pf","createdAtMs":5})",
         "missing field `content`"},
        {"{}", "missing field `id`"},
    });
    // Without `completedAtMs`, and with twelve values whose last is null: not completed, and
    // written without the key.
    const std::string not_completed = from_value_text<DerivedTextVersion>(version_head + "}");
    EXPECT_TRUE(not_completed.ends_with(R"("createdAtMs":5})")) << not_completed;
    EXPECT_EQ(from_value_text<DerivedTextVersion>(R"(["v","s","t",1,"x",0,"op","pr","pf",["plain_text","a"],5,null])"),
              not_completed);
    // The tombstone has five fields, and a sixth array value is refused instead of being dropped.
    check_values<HistoryDeletionTombstone>({
        {R"({"historyId":"h","storage":"daemon","sourceId":"s","sourceRevision":-1,"createdAtMs":1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"historyId":"h","storage":"daemon","sourceId":"s","sourceRevision":1,"createdAtMs":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"(["h","daemon","s",1,2,3])", "invalid length 6, expected fewer elements in array"},
    });
    // Two values are enough for a version 3 array, as `reservations` and `tombstones` have
    // defaults; one value lacks `records`. In the last row both fields are wrong and `records` is
    // the one reported, although `version` is written first. The error chosen therefore does not
    // follow the order of keys in the text.
    check_values<StoreDocument>({
        {R"([3,[]])", R"({"version":3,"records":[],"reservations":[]})"},
        {"[3]", "invalid length 1, expected struct StoreDocument with 4 elements"},
        {R"({"version":3})", "missing field `records`"},
        {R"({"records":[]})", "missing field `version`"},
        {R"({"version":3,"records":[],"extra":1})", "unknown field `extra`, expected one of `version`, `records`, `reservations`, `tombstones`"},
        {R"({"version":"x","records":5})", "invalid type: integer `5`, expected a sequence"},
    });
    // Gives the reason behind the general version 2 schema message: this form has just two fields,
    // and even an empty `reservations` array is an unknown one.
    check_values<StoreDocumentV2>({
        {R"({"version":2,"records":[],"reservations":[]})", "unknown field `reservations`, expected `version` or `records`"},
    });
    // A reservation has ten values, with the thirteen-value descriptor seventh. The rows hold
    // eleven and nine values around a well-formed descriptor, so the outer count alone causes each
    // error.
    check_values<TimedReservation>({
        {R"(["t","d","s","tr",1,2,["s","t","x",1,"op","pr","pf","cs","tb","q","en","de",[["c","s",0,1,"a"]]],3,4,5,6])",
         "invalid length 11, expected fewer elements in array"},
        {R"(["t","d","s","tr",1,2,["s","t","x",1,"op","pr","pf","cs","tb","q","en","de",[]],3,4])",
         "invalid length 9, expected struct TimedReservation with 10 elements"},
    });
}

}  // namespace
}  // namespace vestral::desktop
