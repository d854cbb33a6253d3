/*
 * Checks the request records for Apple speech, system services and translation, and for batches of
 * cue translations. The tables feed parsed JSON to each type and compare the written text or the
 * error. Missing required fields are reported in declared order, so an empty object names
 * requestId where it is tried. The cases also set apart two kinds of optional field: one with a
 * default value and one that may be null.
 */
#include "records/platform_speech_requests.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(PlatformSpeechRequests, ServicesCapabilitiesPcmAndBatch) {
    // The id must be a string, but its content is not checked here: an empty one is accepted,
    // while null and 5 are type errors.
    check_values<AppleSystemServicesRequest>({
        {"{}", "missing field `requestId`"},
        {R"({"requestId":5})", "invalid type: integer `5`, expected a string"},
        {R"({"requestId":null})", "invalid type: null, expected a string"},
        {R"({"requestId":""})", R"({"requestId":""})"},
    });
    check_values<AppleTranslationCapabilitiesRequest>({
        {R"(["r","en","de"])", R"({"requestId":"r","sourceLanguage":"en","targetLanguage":"de"})"},
        {"{}", "missing field `requestId`"},
    });
    // Audio bytes are passed as a list of numbers from 0 to 255, and a quoted string is refused
    // instead of being decoded. 300 is an integer out of range and so an invalid value, while 1.5
    // has the wrong type. An empty list is valid.
    check_values<AppleSpeechPcmRequest>({
        {R"({"requestId":"r","pcm16Le":[]})", R"({"requestId":"r","pcm16Le":[]})"},
        {R"({"requestId":"r","pcm16Le":[0,255,7]})", R"({"requestId":"r","pcm16Le":[0,255,7]})"},
        {R"({"requestId":"r","pcm16Le":"AAE="})", R"(invalid type: string "AAE=", expected a sequence)"},
        {R"({"requestId":"r","pcm16Le":[300]})", "invalid value: integer `300`, expected u8"},
        {R"({"requestId":"r","pcm16Le":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
        {"{}", "missing field `requestId`"},
    });
    // Cues in one list may mix both forms: the first is an object whose extra note is dropped, the
    // second an array, and both are written as objects. A generation of -1 is reported although
    // later fields are missing too. An empty batch is valid.
    check_values<CueTranslationRequest>({
        {R"({"requestId":"r","generation":0,"source":"en","target":"de","cues":[]})",
         R"({"requestId":"r","generation":0,"source":"en","target":"de","cues":[]})"},
        {R"({"requestId":"r","generation":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"requestId":"r"})", "missing field `generation`"},
        {R"({"requestId":"r","generation":1,"source":"en","target":"de","cues":[{"id":"a","sourceText":"x","note":1},["b","y"]]})",
         R"({"requestId":"r","generation":1,"source":"en","target":"de","cues":[{"id":"a","sourceText":"x"},{"id":"b","sourceText":"y"}]})"},
        {R"({"requestId":"r","generation":1,"source":"en","target":"de","cues":[{"sourceText":"x"}]})", "missing field `id`"},
    });
}

TEST(PlatformSpeechRequests, StartFileTranslationAndCancel) {
    // longForm becomes false when its key is absent or the array ends before it, and it is always
    // written. An explicit null is still an error, because the field is a plain boolean with a
    // default and not a nullable one. One element is too few, since the locale has no default.
    check_values<AppleSpeechStartRequest>({
        {R"({"requestId":"r","locale":"en-US"})", R"({"requestId":"r","locale":"en-US","longForm":false})"},
        {R"(["r","en-US"])", R"({"requestId":"r","locale":"en-US","longForm":false})"},
        {R"(["r","en-US",true])", R"({"requestId":"r","locale":"en-US","longForm":true})"},
        {R"(["r"])", "invalid length 1, expected struct AppleSpeechStartRequest with 3 elements"},
        {R"({"requestId":"r","locale":"en-US","longForm":null})", "invalid type: null, expected a boolean"},
        {"{}", "missing field `requestId`"},
    });
    check_values<AppleSpeechFileRequest>({
        {R"({"requestId":"r","locale":"en"})", "missing field `grantId`"},
        {"{}", "missing field `requestId`"},
    });
    // Expected for an absent strategy and for an explicit null alike, as the two are not told
    // apart after reading.
    const std::string none = R"({"requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":"Hi","preferredStrategy":null})";
    // Here the last place of the array may be null but may not be dropped, so four elements fail.
    // This is the reverse of longForm above, which may be dropped but not be null.
    check_values<AppleTranslationRequest>({
        {R"({"requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":"Hi"})", none},
        {R"({"requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":"Hi","preferredStrategy":null})", none},
        {R"(["r","en","de","Hi","high_quality"])",
         R"({"requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":"Hi","preferredStrategy":"high_quality"})"},
        {R"(["r","en","de","Hi",null])", none},
        {R"(["r","en","de","Hi"])", "invalid length 4, expected struct AppleTranslationRequest with 5 elements"},
    });
    // Generation 0 is a valid number to cancel, kept apart from a missing generation, which is an
    // error.
    check_values<CueTranslationCancelRequest>({
        {R"({"requestId":"r","generation":0})", R"({"requestId":"r","generation":0})"},
        {R"({"requestId":"r","generation":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"requestId":"r"})", "missing field `generation`"},
    });
}

}  // namespace
}  // namespace vestral::desktop
