/*
 * Pins how the derived text requests are read from JSON and written back. Each table row pairs an
 * input with one expected string, which is either the record in its written object form or the
 * exact error text. Records are accepted as objects or as arrays of values in field order, and
 * both must end in the same object text. Rows given to `check_values` expect errors without a
 * position, while `from_args` puts the argument and command names in front. The key lists and JSON
 * fragments held as constants are shared between rows, so editing one changes several expectations
 * at once.
 */
#include "records/derived_text_requests.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// The tail of the unknown-field error, in field order. It is shared by the direct request and by
// the descriptor nested in a renew request, since a nested error comes out with no outer prefix.
const std::string kPreflightKeys =
    "one of `scopeId`, `trackId`, `sourceId`, `sourceRevision`, `operation`, `provider`, `profileId`, `sourceCueSetId`, "
    "`timingBasis`, `sourceTimelineQuality`, `sourceLanguage`, `targetLanguage`, `cues`";
// The same request as `kPreflightObject` given as thirteen values in field order. The two
// constants must be changed together, because one row reads this form and expects the other.
const std::string kPreflightArray =
    R"(["sc","tr","src",2,"translate","google_free","p","cs","segments","native_reliable","en","de",[]])";
const std::string kPreflightObject =
    R"({"scopeId":"sc","trackId":"tr","sourceId":"src","sourceRevision":2,"operation":"translate","provider":"google_free",)"
    R"("profileId":"p","sourceCueSetId":"cs","timingBasis":"segments","sourceTimelineQuality":"native_reliable",)"
    R"("sourceLanguage":"en","targetLanguage":"de","cues":[]})";

TEST(DerivedTextRequests, PreflightAndRenew) {
    // A nested error surfaces as it is: the cue without `sourceCueId` is reported and the wrongly
    // typed `trackId` after it is not, as reading stops at the first error. Integers take neither
    // a float nor a string, so `3.0` is refused although it has no fraction.
    check_values<TimedStorePreflightRequest>({
        {kPreflightObject, kPreflightObject},
        {kPreflightArray, kPreflightObject},
        {R"({"aaa":1,"scopeId":5})", "unknown field `aaa`, expected " + kPreflightKeys},
        {"{}", "missing field `scopeId`"},
        {R"({"sourceRevision":3.0})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"sourceRevision":"3"})", R"(invalid type: string "3", expected u64)"},
        {R"({"cues":[{"id":"c"}],"trackId":5})", "missing field `sourceCueId`"},
    });
    // The descriptor may be an array inside an object request and is still written as an object.
    // An empty descriptor array fails with length 0, while the top-level `{}` fails on `token`,
    // the first required field.
    check_values<TimedReservationRenewRequest>({
        {R"({"token":"t","descriptor":)" + kPreflightArray + "}", R"({"token":"t","descriptor":)" + kPreflightObject + "}"},
        {R"({"token":"t","descriptor":{"scopeId":"sc","zz":1}})", "unknown field `zz`, expected " + kPreflightKeys},
        {R"({"token":"t","descriptor":"d"})", R"(invalid type: string "d", expected struct TimedStorePreflightRequest)"},
        {R"({"token":"t","descriptor":[]})", "invalid length 0, expected struct TimedStorePreflightRequest with 13 elements"},
        {R"({"x":1})", "unknown field `x`, expected `token` or `descriptor`"},
        {"{}", "missing field `token`"},
    });
}

TEST(DerivedTextRequests, GrantAndGet) {
    // The written selection carries `offset` and `limit` as null. The array row gives just the
    // first five selection values, so it also proves that those two may be left off the end and
    // are then written out as null.
    const std::string selection = R"({"historyId":"h","historyRevision":1,"storage":"desktop","sourceId":"s","sourceRevision":1,)"
                                  R"("offset":null,"limit":null})";
    check_values<HistoryDerivedTextGrantRequest>({
        {R"([["h",1,"desktop","s",1],"tr",3])", R"({"selection":)" + selection + R"(,"trackId":"tr","version":3})"},
        {R"({"selection":)" + selection + R"(,"trackId":"tr","version":3})", R"({"selection":)" + selection + R"(,"trackId":"tr","version":3})"},
        {R"({"version":3.0})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"version":"3"})", R"(invalid type: string "3", expected u64)"},
        {R"({"extra":1})", "unknown field `extra`, expected one of `selection`, `trackId`, `version`"},
        {"{}", "missing field `selection`"},
    });
    // One bad row can hold two faults, and just one is reported. With `a` before `grant` the
    // unknown key is named; with a wrongly typed `grant` before `z` the type error is.
    check_values<GetDerivedTextContentRequest>({
        {R"({"grant":null})", "invalid type: null, expected a string"},
        {R"({"a":1,"grant":"g"})", "unknown field `a`, expected `grant`"},
        {R"({"grant":5,"z":1})", "invalid type: integer `5`, expected a string"},
        {R"(["g"])", R"({"grant":"g"})"},
        {"[]", "invalid length 0, expected struct GetDerivedTextContentRequest with 1 element"},
    });
    // A repeated argument key is no error here: the last one wins, so `b` is the grant that is
    // read. A repeated field inside a record read straight from text is refused instead, as the
    // legacy store tests show.
    EXPECT_EQ(from_args<GetDerivedTextContentRequest>(R"({"request":{"grant":"a"},"request":{"grant":"b"}})", "derived_text_get",
                                                      "request"),
              R"({"grant":"b"})");
    // With the whole argument absent, the error names the command and the key twice, once in the
    // common prefix and once in the reason. An argument of the wrong type shares the prefix but
    // gives the reader's own reason.
    EXPECT_EQ(from_args<GetDerivedTextContentRequest>("{}", "derived_text_get", "request"),
              "invalid args `request` for command `derived_text_get`: command derived_text_get missing required key request");
    EXPECT_EQ(from_args<GetDerivedTextContentRequest>(R"({"request":"g"})", "derived_text_get", "request"),
              R"(invalid args `request` for command `derived_text_get`: invalid type: string "g", expected struct GetDerivedTextContentRequest)");
}

// Left without its closing brace on purpose, so that each row can add optional keys before closing
// it. It holds the seven fields that have no default.
const std::string kAppendHead =
    R"({"scopeId":"sc","trackId":"tr","sourceId":"src","sourceRevision":2,"operation":"polish","provider":"openai_compatible","profileId":"p")";

TEST(DerivedTextRequests, Append) {
    // What is written when the optional fields are absent: `text` becomes an empty string and the
    // other four become null.
    const std::string defaults =
        kAppendHead + R"(,"text":"","content":null,"createdAtMs":null,"completedAtMs":null,"reservationToken":null})";
    const std::string all_keys =
        "one of `scopeId`, `trackId`, `sourceId`, `sourceRevision`, `operation`, `provider`, `profileId`, `text`, `content`, "
        "`createdAtMs`, `completedAtMs`, `reservationToken`";
    // Absent and null differ by field: `content` takes null as absent, but `text` refuses it. The
    // revision 9007199254740993 is 2^53 + 1, which a double can't hold, so the row fails if
    // integers pass through floating point. Arrays may stop after the seventh value, since the
    // last five have defaults. Six values are too few, yet the message names the full count of 12,
    // and thirteen give the separate "fewer elements" error.
    check_values<AppendDerivedTextRequest>({
        {kAppendHead + "}", defaults},
        {kAppendHead + R"(,"content":null})", defaults},
        {kAppendHead + R"(,"text":null})", "invalid type: null, expected a string"},
        {kAppendHead + R"(,"content":5})", "invalid type: integer `5`, expected struct DerivedTextContentWire"},
        {kAppendHead + R"(,"content":{"kind":"plain_text","text":"Hi"}})",
         kAppendHead + R"(,"text":"","content":{"kind":"plain_text","text":"Hi"},)"
                       R"("createdAtMs":null,"completedAtMs":null,"reservationToken":null})"},
        {kAppendHead + R"(,"content":{"kind":"Plain_Text","text":"Hi"}})", "unknown derived text content kind"},
        {R"({"aaa":1,"trackId":"t"})", "unknown field `aaa`, expected " + all_keys},
        {R"({"sourceRevision":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"(["sc","tr","src",9007199254740993,"polish","openai_compatible","p"])",
         R"({"scopeId":"sc","trackId":"tr","sourceId":"src","sourceRevision":9007199254740993,"operation":"polish",)"
         R"("provider":"openai_compatible","profileId":"p","text":"","content":null,"createdAtMs":null,"completedAtMs":null,)"
         R"("reservationToken":null})"},
        {R"(["sc","tr","src",2,"polish","openai_compatible"])",
         "invalid length 6, expected struct AppendDerivedTextRequest with 12 elements"},
        {R"(["sc","tr","src",2,"polish","o","p","",null,null,null,null,1])", "invalid length 13, expected fewer elements in array"},
    });
    // Covers the timed form of `content`, given as an array with its kind first and a cue array
    // nested inside, together with values for the three trailing fields that the rows above leave
    // null.
    check_round_trip<AppendDerivedTextRequest>(
        kAppendHead + R"(,"content":["timed_translation",null,1,"cs","segments","forced_aligned","en","de",[["c","s",1,2,"a","b"]]],)"
                      R"("createdAtMs":5,"completedAtMs":6,"reservationToken":"reservation-v1-x"})");
}

// These requests have no optional fields in play: an empty object fails on the first field, and a
// near miss such as `tokens` for `token` is refused as unknown rather than ignored.
TEST(DerivedTextRequests, DeleteAndRelease) {
    check_values<DeleteDerivedTextVersionRequest>({
        {"{}", "missing field `scopeId`"},
        {R"({"force":true})", "unknown field `force`, expected one of `scopeId`, `trackId`, `version`"},
        {R"(["s","t",2])", R"({"scopeId":"s","trackId":"t","version":2})"},
    });
    check_values<TimedReservationReleaseRequest>({
        {R"(["reservation-v1-a"])", R"({"token":"reservation-v1-a"})"},
        {"[]", "invalid length 0, expected struct TimedReservationReleaseRequest with 1 element"},
        {"{}", "missing field `token`"},
        {R"({"tokens":"a"})", "unknown field `tokens`, expected `token`"},
    });
}

}  // namespace
}  // namespace vestral::desktop
