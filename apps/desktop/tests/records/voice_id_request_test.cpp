/*
 * Decodes voice id requests from JSON values and compares the result with one canonical text or
 * with an error. The refusals here carry no line or column, unlike those of records read from
 * text.
 */
#include "records/voice_id_request.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// Has no outer braces and no route, so that a row can append fields or show that the route is
// required.
const std::string kRequired = R"("grantId":"g","intervals":[{"start":1,"end":2.5}],"sampleLabel":"s","consentNoticeVersion":"v1",)"
                              R"("idempotencyKey":"k")";
// Absent optionals appear as null, and the whole number 1 comes back as 1.0.
const std::string kDecoded =
    R"({"grantId":"g","intervals":[{"start":1.0,"end":2.5}],"sampleLabel":"s","consentNoticeVersion":"v1","idempotencyKey":"k",)"
    R"("revision":null,"personId":null,"displayName":null,"colorPreference":null,"deviceClass":null,"inputRoute":null,)"
    R"("environmentHint":null,"route":"New"})";

TEST(VoiceIdRequest, Decoding) {
    // The first problem in reading order is the one reported: intervals of the wrong type fail
    // before the missing sample label is noticed. A second, null sample label is refused for its
    // type, not as a duplicate. In array form the route comes last, so the optionals before it
    // must be spelled out as nulls.
    check_values<SourceAudioVoiceIdRequest>({
        {"{" + kRequired + R"(,"route":"New","personId":null,"extra":{"a":[1]}})", kDecoded},
        {"{" + kRequired + "}", "missing field `route`"},
        {"{}", "missing field `grantId`"},
        {"{" + kRequired + R"(,"sampleLabel":null,"route":"new"})", "invalid type: null, expected a string"},
        {R"({"grantId":"g","intervals":{}})", "invalid type: map, expected a sequence"},
        {R"({"grantId":"g","intervals":["x"]})", R"(invalid type: string "x", expected struct SourceAudioInterval)"},
        {R"({"grantId":"g","intervals":[[1]]})", "invalid length 1, expected struct SourceAudioInterval with 2 elements"},
        {R"(["g",[[1,2.5]],"s","v1","k",null,null,null,null,null,null,null,"New"])", kDecoded},
        {R"(["g",[],"s","v1","k"])", "invalid length 5, expected struct SourceAudioVoiceIdRequest with 13 elements"},
    });
    check_round_trip<SourceAudioVoiceIdRequest>(R"({"grantId":"g","intervals":[],"sampleLabel":"s","consentNoticeVersion":"v",)"
                                                R"("idempotencyKey":"k","personId":"p","deviceClass":"headset","route":"add"})");
}

}  // namespace
}  // namespace vestral::desktop
