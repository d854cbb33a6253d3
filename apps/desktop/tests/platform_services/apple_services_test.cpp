// The thirteen platform speech and translation service commands through the dispatcher: each
// checks its request in order and refuses with a service error object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../dispatch/invoke_harness.h"
#include "dispatch/command.h"
#include "media_grants/media_grant_registry.h"

namespace vestral::platform_services {
namespace {

// Sends JSON requests for the speech and translation commands through the dispatcher harness and
// compares the complete answer as text. Small builders put the requests and expected errors
// together, and the fixture turns each reply into "ok " or "err " followed by its JSON, so that
// one string settles a case. A request that passes every check ends in the unsupported-platform
// error, which therefore serves as the sign of acceptance. Any other error names the check that
// stopped the request, and requests with two faults show which check comes first.
std::string error(const std::string& code, const std::string& message) {
    return R"(err {"code":")" + code + R"(","message":")" + message + R"("})";
}
const std::string kUnsupported = error("unsupported_platform", "Apple system services are available only on macOS.");
const std::string kForbidden =
    error("forbidden_window", "Apple system-service commands are available only to the main window.");
std::string invalid(const std::string& message) { return error("invalid_input", message); }
const std::string kBadRequestId = invalid("requestId must be 1-128 printable bytes.");

// The fields are inserted as raw JSON without escaping, so callers can send wrong types, escapes
// or missing keys on purpose.
std::string request(const std::string& fields) { return R"({"request":{)" + fields + "}}"; }
// The id must bring its own quotes, as in R"("r")", which lets a case spell out JSON escapes.
std::string id_only(const std::string& id) { return request(R"("requestId":)" + id); }

// Here n counts array elements: 3 gives [0,0,0] and 0 gives an empty array.
std::string bytes_array(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]";
}

// The ids run c0, c1 and so on, so they are unique and the duplicate check stays out of the way
// when the count or the size is under test. The text is not escaped and must be valid inside a
// JSON string.
std::string cues(std::size_t n, const std::string& text) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","sourceText":")" + text + "\"}";
    return out + "]";
}

// The generation is passed as text and goes into the JSON as a number.
std::string batch(const std::string& generation, const std::string& cue_list) {
    return request(R"("requestId":"r","generation":)" + generation + R"(,"source":"en","target":"de","cues":)" + cue_list);
}

class AppleServices : public ::testing::Test {
protected:
    // The file recognition command needs this state; without it the dispatcher answers with its
    // own error, as the last test shows.
    AppleServices() { h.app.states().manage<media_grants::MediaGrantRegistry>("grants"); }

    std::string answer(const std::string& command, const std::string& args, const std::string& window = "main") {
        auto out = h.call(command, args, window);
        // Matches no expected text, since those begin with "err ", so a command that is not taken
        // or does not answer fails its comparison instead of reading an empty optional.
        if (!out.taken || !out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }

    testing::InvokeHarness h;
};

// A request of each command that passes every check.
struct Valid {
    const char* command;
    std::string args;
};
// The order matters: the last test takes entry 6 as the file recognition request, so new entries
// belong after it. Some values sit at an edge on purpose: a single space is accepted as text to
// translate, a null strategy counts as not given, a cancel may name a request that was never
// started, and the grant id is well formed though no grant was made.
const std::vector<Valid> kValid = {
    {"apple_speech_capabilities", id_only(R"("r")")},
    {"apple_speech_request_authorization", id_only(R"("r")")},
    {"apple_speech_stream_start", request(R"("requestId":"r","locale":"en-US","longForm":true)")},
    {"apple_speech_stream_push_pcm16", request(R"("requestId":"r","pcm16Le":[1,2])")},
    {"apple_speech_stream_finish", id_only(R"("r")")},
    {"apple_speech_cancel", id_only(R"("never-started")")},
    {"apple_speech_recognize_file", request(R"("requestId":"r","locale":"en","grantId":"0123456789abcdef0123456789abcdef")")},
    {"apple_translation_capabilities", request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"de")")},
    {"apple_translation_prepare", request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"de")")},
    {"apple_translation_translate",
     request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":" ","preferredStrategy":null)")},
    {"apple_translation_translate_batch", batch("1", cues(2, "hello"))},
    {"apple_translation_cancel", id_only(R"("r")")},
    {"apple_translation_cancel_batch", request(R"("requestId":"r","generation":1)")},
};

TEST_F(AppleServices, ValidRequestsAreUnsupportedAndOverlaysAreForbidden) {
    for (const Valid& v : kValid) {
        EXPECT_EQ(answer(v.command, v.args), kUnsupported) << v.command;
        // The same valid arguments are used for the overlays, so the window is the only difference
        // between the two answers.
        EXPECT_EQ(answer(v.command, v.args, "dictation-overlay"), kForbidden) << v.command;
        EXPECT_EQ(answer(v.command, v.args, "live-overlay"), kForbidden) << v.command;
    }
    // The window is checked before the request id.
    EXPECT_EQ(answer("apple_speech_cancel", id_only(R"("")"), "live-overlay"), kForbidden);
}

TEST_F(AppleServices, RequestIdMustBePrintableAndBounded) {
    std::string two_byte_letters;
    // 64 letters of two bytes each make 128 bytes, exactly the upper bound, and show that letters
    // outside ASCII count as printable.
    for (int i = 0; i < 64; ++i) two_byte_letters += "\xc3\xa9";
    // Each id includes its JSON quotes, and its escapes are decoded before the check. Tab, U+007F
    // and U+0085 are control characters and are refused, while a space and the no-break space
    // U+00A0 pass. The 129 letters are one byte over the bound.
    const struct {
        std::string id;
        std::string expected;
    } cases[] = {
        {'"' + std::string(129, 'a') + '"', kBadRequestId},
        {R"("")", kBadRequestId},
        {R"("a\tb")", kBadRequestId},
        {R"("a\u0085b")", kBadRequestId},
        {R"("a\u007fb")", kBadRequestId},
        {'"' + two_byte_letters + '"', kUnsupported},
        {R"("with space and \u00a0")", kUnsupported},
    };
    for (const auto& c : cases) EXPECT_EQ(answer("apple_speech_capabilities", id_only(c.id)), c.expected) << c.id;
}

TEST_F(AppleServices, FieldChecksInTheirOrder) {
    // One length over what a language identifier may have; it gets the same text as an empty one.
    const std::string letters65(65, 'x');
    // Exactly the largest text accepted; cases that append one more "y" go over it.
    const std::string big_text(65'536, 'y');
    // Several requests break two rules to fix the order: with both languages empty the source is
    // named, an empty locale comes before a bad grant id, and generation 0 comes before an empty
    // cue list. Audio is counted in bytes, two to a sample, so 64,000 bytes are the 32,000 samples
    // allowed, 3 bytes end in half a sample, and none at all is accepted. Nine cues of 65,536
    // bytes each pass the count and the single-cue limit, but their sum of 589,824 bytes is too
    // large.
    const struct {
        const char* command;
        std::string args;
        std::string expected;
    } cases[] = {
        {"apple_translation_capabilities", request(R"("requestId":"r","sourceLanguage":"","targetLanguage":"")"),
         invalid("sourceLanguage must be a non-empty language identifier.")},
        {"apple_translation_capabilities",
         request(R"("requestId":"r","sourceLanguage":")" + letters65 + R"(","targetLanguage":"de")"),
         invalid("sourceLanguage must be a non-empty language identifier.")},
        {"apple_translation_prepare", request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"d\ne")"),
         invalid("targetLanguage must be a non-empty language identifier.")},
        {"apple_speech_stream_start", request(R"("requestId":"r","locale":"")"),
         invalid("locale must be a non-empty language identifier.")},
        {"apple_speech_recognize_file", request(R"("requestId":"r","locale":"","grantId":"x")"),
         invalid("locale must be a non-empty language identifier.")},
        {"apple_speech_stream_push_pcm16", request(R"("requestId":"r","pcm16Le":)" + bytes_array(64'000)), kUnsupported},
        {"apple_speech_stream_push_pcm16", request(R"("requestId":"r","pcm16Le":)" + bytes_array(64'001)),
         invalid("pcm16Le must contain at most 32,000 aligned i16 samples.")},
        {"apple_speech_stream_push_pcm16", request(R"("requestId":"r","pcm16Le":[1,2,3])"),
         invalid("pcm16Le must contain at most 32,000 aligned i16 samples.")},
        {"apple_speech_stream_push_pcm16", request(R"("requestId":"r","pcm16Le":[])"), kUnsupported},
        {"apple_translation_translate", request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":"")"),
         invalid("text must be 1-65,536 bytes.")},
        {"apple_translation_translate",
         request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":")" + big_text + R"(")"), kUnsupported},
        {"apple_translation_translate",
         request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":")" + big_text + R"(y")"),
         invalid("text must be 1-65,536 bytes.")},
        {"apple_translation_translate",
         request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":"t","preferredStrategy":"LOW_LATENCY")"),
         invalid("preferredStrategy must be low_latency when provided.")},
        {"apple_translation_translate",
         request(R"("requestId":"r","sourceLanguage":"en","targetLanguage":"de","text":"t","preferredStrategy":"low_latency")"),
         kUnsupported},
        {"apple_translation_translate_batch", batch("0", "[]"), invalid("generation must be greater than zero.")},
        {"apple_translation_translate_batch", batch("1", "[]"), invalid("cues must contain 1-64 items.")},
        {"apple_translation_translate_batch", batch("1", cues(65, "t")), invalid("cues must contain 1-64 items.")},
        {"apple_translation_translate_batch", batch("1", R"([{"id":"a","sourceText":"t"},{"id":"a","sourceText":"u"}])"),
         invalid("cue ids must be non-empty and unique.")},
        {"apple_translation_translate_batch", batch("1", R"([{"id":"","sourceText":"t"}])"),
         invalid("cue ids must be non-empty and unique.")},
        {"apple_translation_translate_batch", batch("1", R"([{"id":"a","sourceText":"  \u3000 "}])"),
         invalid("cue source text is invalid.")},
        {"apple_translation_translate_batch", batch("1", cues(1, big_text + "y")), invalid("cue source text is invalid.")},
        {"apple_translation_translate_batch", batch("1", cues(9, big_text)),
         invalid("The timed translation payload is too large.")},
        {"apple_translation_cancel_batch", request(R"("requestId":"r","generation":0)"),
         invalid("generation must be greater than zero.")},
    };
    // The arguments are cut to 120 characters because the audio and text cases run to tens of
    // thousands.
    for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.args), c.expected) << c.command << " " << c.args.substr(0, 120);
}

TEST_F(AppleServices, ShellErrorsAreTextsNotServiceErrors) {
    // Faults found before the command's own checks come back as a plain JSON string, not as an
    // object with code and message, so callers must handle both forms.
    EXPECT_EQ(answer("apple_speech_cancel", "{}"),
              R"(err "invalid args `request` for command `apple_speech_cancel`: command apple_speech_cancel missing required key request")");
    // Here the request is present but lacks its generation. Only the start is compared, leaving
    // the wording of the detail open.
    EXPECT_TRUE(answer("apple_translation_cancel_batch", id_only(R"("r")")).starts_with(R"(err "invalid args `request`)"));
    // A call that comes from no window at all gets the dispatcher's text, not the forbidden-window
    // error that overlays receive.
    auto no_window = h.call("apple_speech_capabilities", id_only(R"("r")"), std::nullopt);
    ASSERT_TRUE(no_window.answer);
    EXPECT_EQ(no_window.answer->json, "\"" + std::string(dispatch::kNotAWindowText) + "\"");

    // A second harness without the grant registry. The request is valid, yet the answer is the
    // missing state and not the unsupported platform, so the state is looked up first.
    testing::InvokeHarness bare;
    auto out = bare.call("apple_speech_recognize_file", kValid[6].args);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->json, "\"" + dispatch::state_not_managed_text("grants", "apple_speech_recognize_file") + "\"");
}

}  // namespace
}  // namespace vestral::platform_services
