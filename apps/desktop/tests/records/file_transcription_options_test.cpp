/*
 * Checks how transcription, phrase bias and timeline options are read from JSON and written back.
 * Each table pairs an input with either the normalised text or the exact error message. A value
 * may come as an object with named keys or as an array in declared order, and both forms lead to
 * the same written object. The last test goes through command arguments instead, where the same
 * errors gain a prefix naming the argument and the command.
 */
#include "records/file_transcription_options.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// Expected output when the three required keys are given and nothing else is. Optional values that
// were absent are written as null rather than left out, so this text is longer than the input that
// produces it.
const std::string kLocalMinimal =
    R"({"grantId":"g","model":"m","responseFormat":"json","inferenceThreads":null,"executionTarget":null,"language":null,)"
    R"("diarize":null,"timestampGranularities":null,"timelinePrecision":null,"phraseBias":null,"transcriptionId":null})";

// Puts the three required keys first, so that a case fails or passes on the extra part alone. The
// extra text must hold at least one key and bring no leading comma, as the comma before it is
// already here.
std::string local_with(std::string_view extra) {
    return std::string(R"({"grantId":"g","model":"m","responseFormat":"json",)") + std::string(extra) + "}";
}

TEST(FileTranscriptionOptions, Local) {
    // Thread counts must be JSON integers in the u16 range: 65535 is kept and 65536 is an invalid
    // value, while 4.0 is an invalid type even though it is a whole number. Unknown keys such as
    // zzz are ignored and do not appear in the output. The array form is stricter than the object
    // form: ten elements fail although the absent eleventh is optional, so unused places must be
    // filled with null. The nested phrase bias follows the same rule, which is why [["a"]] fails
    // and [["a"],null] is read.
    check_values<LocalTranscribeFileOptions>({
        {R"({"grantId":"g","model":"m","responseFormat":"json"})", kLocalMinimal},
        {R"({"grantId":"g","model":"m","responseFormat":"json","zzz":[1,{"a":2}]})", kLocalMinimal},
        {R"({"model":"m"})", "missing field `grantId`"},
        {local_with(R"("inferenceThreads":65535,"language":"en")"),
         R"({"grantId":"g","model":"m","responseFormat":"json","inferenceThreads":65535,"executionTarget":null,"language":"en",)"
         R"("diarize":null,"timestampGranularities":null,"timelinePrecision":null,"phraseBias":null,"transcriptionId":null})"},
        {local_with(R"("inferenceThreads":65536)"), "invalid value: integer `65536`, expected u16"},
        {local_with(R"("inferenceThreads":-1)"), "invalid value: integer `-1`, expected u16"},
        {local_with(R"("inferenceThreads":4.0)"), "invalid type: floating point `4.0`, expected u16"},
        {local_with(R"("inferenceThreads":2.5)"), "invalid type: floating point `2.5`, expected u16"},
        {local_with(R"("timestampGranularities":["word",1])"), "invalid type: integer `1`, expected a string"},
        {local_with(R"("timestampGranularities":"word")"), R"(invalid type: string "word", expected a sequence)"},
        {local_with(R"("diarize":"true")"), R"(invalid type: string "true", expected a boolean)"},
        {local_with(R"("phraseBias":"x")"), R"(invalid type: string "x", expected struct LocalPhraseBiasOptions)"},
        {local_with(R"("phraseBias":{"boost":2})"), "missing field `phrases`"},
        {local_with(R"("phraseBias":[["a"]])"), "invalid length 1, expected struct LocalPhraseBiasOptions with 2 elements"},
        {local_with(R"("phraseBias":{"phrases":[],"boost":"2"})"), R"(invalid type: string "2", expected f32)"},
        {R"(["g","m","json",null,null,null,null,null,null,null])",
         "invalid length 10, expected struct LocalTranscribeFileOptions with 11 elements"},
        {R"(["g","m","json",2,"cpu","en",true,["word"],"precise",[["a"],null],"t1"])",
         R"({"grantId":"g","model":"m","responseFormat":"json","inferenceThreads":2,"executionTarget":"cpu","language":"en",)"
         R"("diarize":true,"timestampGranularities":["word"],"timelinePrecision":"precise","phraseBias":{"phrases":["a"],)"
         R"("boost":null},"transcriptionId":"t1"})"},
        {R"("opts")", R"(invalid type: string "opts", expected struct LocalTranscribeFileOptions)"},
    });
}

TEST(FileTranscriptionOptions, PhraseBias) {
    // An integer boost is accepted and written as a float, so 2 comes back as 2.0. The 0.1 case
    // guards the f32 formatting: widened to a double before writing, it would come out as
    // 0.10000000149011612. An empty phrase list is valid, but a missing one is not.
    check_values<LocalPhraseBiasOptions>({
        {R"({"phrases":["Zanzibar","Kigali"]})", R"({"phrases":["Zanzibar","Kigali"],"boost":null})"},
        {R"({"phrases":["Zanzibar"],"boost":2})", R"({"phrases":["Zanzibar"],"boost":2.0})"},
        {R"({"phrases":[],"boost":0.1})", R"({"phrases":[],"boost":0.1})"},
        {R"([["a"],null])", R"({"phrases":["a"],"boost":null})"},
        {R"({"boost":2})", "missing field `phrases`"},
        {R"({"phrases":"word"})", R"(invalid type: string "word", expected a sequence)"},
    });
    // The remote type has the same two places but must report its own struct name in errors.
    check_values<RemotePhraseBiasOptions>({
        {R"([["a"]])", "invalid length 1, expected struct RemotePhraseBiasOptions with 2 elements"},
        {R"("a")", R"(invalid type: string "a", expected struct RemotePhraseBiasOptions)"},
    });
}

TEST(FileTranscriptionOptions, PreciseTimelineAndRemote) {
    // The transcript travels as a string holding JSON text, so an object in its place is rejected
    // rather than serialised. The string "{}" goes through unchanged.
    check_values<PreciseTimelineLocalOptions>({
        {R"({"grantId":"g","transcriptJson":{"text":"x"}})", "invalid type: map, expected a string"},
        {R"({"grantId":"g"})", "missing field `transcriptJson`"},
        {R"(["g","{}",null,null,true])",
         R"({"grantId":"g","transcriptJson":"{}","language":null,"executionTarget":null,"wordTimestamps":true})"},
        {R"(["g","{}",null,null])", "invalid length 4, expected struct PreciseTimelineLocalOptions with 5 elements"},
    });
    // The remote order differs from the local one: transcriptionId comes fourth here and last
    // there. That matters for arrays, where position alone decides which field a value lands in.
    const std::string remote_minimal =
        R"({"grantId":"g","model":"m","responseFormat":"srt","transcriptionId":null,"language":null,"diarize":null,)"
        R"("timestampGranularities":null,"timelinePrecision":null,"phraseBias":null})";
    // Thread count and execution target are not remote fields, so their wrongly typed values in
    // the first case are skipped as unknown keys; the thread count "x" would be a type error in
    // the local options. An array needs exactly nine elements, and one with the local length of
    // eleven is refused as too long. When several required keys are absent, the first in declared
    // order is named, here grantId.
    check_values<RemoteTranscribeFileOptions>({
        {R"({"grantId":"g","model":"m","responseFormat":"srt","inferenceThreads":"x","executionTarget":5})", remote_minimal},
        {R"(["g","m","srt",null,null,null,null,null,null])", remote_minimal},
        {R"(["g","m","srt",null,null,null,null,null,null,null,null])", "invalid length 11, expected fewer elements in array"},
        {R"({"grantId":"g","model":"m","responseFormat":"srt","phraseBias":{"boost":1}})", "missing field `phrases`"},
        {R"({"grantId":"g","model":"m","responseFormat":"srt","phraseBias":[["a"]]})",
         "invalid length 1, expected struct RemotePhraseBiasOptions with 2 elements"},
        {R"({"responseFormat":"srt"})", "missing field `grantId`"},
    });
    // Optional keys are partly absent on purpose: transcriptionId, diarize and the two timeline
    // keys are written as null, so the written text has more keys than this input.
    check_round_trip<RemoteTranscribeFileOptions>(
        R"({"grantId":"g","model":"m","responseFormat":"srt","language":"de","phraseBias":{"phrases":["x"],"boost":1.5}})");
}

TEST(FileTranscriptionOptions, ArgumentLookUp) {
    // The looked-up key is absent although the arguments are not empty, so the message speaks of a
    // missing required key and not of a missing field.
    EXPECT_EQ(from_args<LocalTranscribeFileOptions>(R"({"request":{}})", "transcribe_file_local", "options"),
              "invalid args `options` for command `transcribe_file_local`: command transcribe_file_local missing required key options");
    EXPECT_EQ(from_args<LocalTranscribeFileOptions>(R"({"options":{"model":"m"}})", "transcribe_file_local", "options"),
              "invalid args `options` for command `transcribe_file_local`: missing field `grantId`");
    // An error from a nested value keeps its own wording behind the prefix, and names the inner
    // struct rather than the options that hold it.
    EXPECT_EQ(from_args<RemoteTranscribeFileOptions>(R"({"options":{"grantId":"g","model":"m","responseFormat":"x","phraseBias":"p"}})",
                                                      "remote_compute_transcribe_file", "options"),
              "invalid args `options` for command `remote_compute_transcribe_file`: invalid type: string \"p\", expected struct "
              "RemotePhraseBiasOptions");
}

}  // namespace
}  // namespace vestral::desktop
