/*
 * Drives the argument decoding of command handlers: a JSON text or a raw-bytes payload goes in,
 * and either the operation runs with the decoded value or the page gets a refusal whose exact
 * words are pinned. The operations write what they received into the shared `seen`, the constexpr
 * handlers bind them to parameter kinds and keys, and the table pairs handlers with payloads.
 * Handlers are called directly, not through handle_invoke, so `cmd_under_test` needs no row in the
 * command table. `seen` outlives a test, so a check that it is empty must clear it first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/command.h"
#include "invoke_harness.h"

namespace vestral::dispatch {
namespace {

using testing::InvokeHarness;

// The last values an operation received.
std::string seen;

void take_text(std::string text) { seen = "text=" + text; }
// A missing label is written out as `label=none`, which keeps "ran without a value" apart from
// "did not run", where `seen` stays empty.
void take_optional(std::optional<std::string> label) { seen = label ? "label=" + *label : "label=none"; }
// std::to_string prints a double with six decimals, so 90 is recorded as `height=90.000000` and
// the table has to spell it that way.
void take_height(double height) { seen = "height=" + std::to_string(height); }
void take_optional_height(std::optional<double> height) { seen = height ? "height=" + std::to_string(*height) : "none"; }
void take_count(std::uint32_t count) { seen = "count=" + std::to_string(count); }
void take_port(std::uint16_t port) { seen = "port=" + std::to_string(port); }
void take_channel(Channel c) { seen = "channel=" + std::to_string(c.id()); }
void take_window(CallingWindow w) { seen = "window=" + w.label; }
void take_nothing() { seen = "ran"; }
// No test here puts an instance of this type among the app's states, so a handler that asks for it
// must be refused.
struct Unregistered {};
void take_state(Unregistered&) { seen = "state"; }
void take_window_then_text(CallingWindow w, std::string text) { seen = w.label + "/" + text; }

struct Case {
    Handler handler;
    const char* args;  // JSON text, or nullptr for a raw-bytes payload
    bool ok;
    // Compared character for character. A refusal is itself a JSON string, so its outer quotes and
    // inner escapes belong to the expected text.
    std::string expected;  // `seen` on success, the error's JSON text on failure
};

class Extraction : public ::testing::TestWithParam<Case> {};

TEST_P(Extraction, TakesOrRefusesWithTheShellTexts) {
    const Case& c = GetParam();
    InvokeHarness h;
    // Without this a refused case would find the value of the case before it and look as if its
    // operation had run.
    seen.clear();
    // A null `args` must not reach json::parse. The three bytes are arbitrary: the refusals name
    // only the kind of payload, not its content.
    Payload payload = c.args ? Payload(json::parse(c.args).value()) : Payload(Bytes{1, 2, 3});
    Invoke inv = h.make("cmd_under_test", std::move(payload));
    std::optional<Answer> answer;
    inv.responder = Responder([&](Answer a) { answer = std::move(a); });
    c.handler.call(inv);
    // The answer is looked for right after the call, with no wait, so the table suits only
    // handlers that answer before they return. The assertion ends the test here because the lines
    // below read through the optional.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok);
    if (c.ok) {
        // The operations return void, which reaches the page as JSON null.
        EXPECT_EQ(answer->json, "null");
        EXPECT_EQ(seen, c.expected);
    } else {
        EXPECT_EQ(answer->json, c.expected);
        EXPECT_EQ(seen, "") << "the operation must not run";
    }
}

constexpr Handler kText = run<&take_text, Arg<std::string, "text">>;
constexpr Handler kLabel = run<&take_optional, Arg<std::optional<std::string>, "label">>;
constexpr Handler kHeight = run<&take_height, Arg<double, "height">>;
constexpr Handler kOptHeight = run<&take_optional_height, Arg<std::optional<double>, "height">>;
// The key is a template argument, so both the lookup and the refusal use it and not the C++
// parameter's name: take_count's `count` is read from `deleteGraphemes`.
constexpr Handler kCount = run<&take_count, Arg<std::uint32_t, "deleteGraphemes">>;
constexpr Handler kPort = run<&take_port, Arg<std::uint16_t, "port">>;
constexpr Handler kChannel = run<&take_channel, ChannelParam<"channel">>;
// It has no parameter to decode, so even a raw-bytes payload lets it run.
constexpr Handler kNothing = run<&take_nothing>;
constexpr Handler kWindowText = run<&take_window_then_text, WindowParam, Arg<std::string, "text">>;

// Shared by the cases where the key is absent, is spelled differently, or the payload is an array
// or a bare string: these are all refused in the same words.
const std::string kMissingText =
    R"("invalid args `text` for command `cmd_under_test`: command cmd_under_test missing required key text")";

// Numbers are checked for type and for range. For u32, 4294967295 (2^32 - 1) passes, 4294967296
// and -1 are invalid values, and 1.0 is an invalid type although it is whole; a double does take
// the integer 90. The optional label turns a missing key, null or an array into no value, yet
// still refuses raw bytes. A channel id follows its prefix and must fit 32 bits: `+17` gives 17,
// while an empty id, `x` and 4294967296 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Extraction,
    ::testing::Values(
        Case{kText, R"({"text":"hi","extra":1})", true, "text=hi"},
        Case{kText, R"({})", false, kMissingText},
        Case{kText, R"({"Text":"hi","text_":"x"})", false, kMissingText},
        Case{kText, R"(["hi"])", false, kMissingText},
        Case{kText, R"("hi")", false, kMissingText},
        Case{kText, R"({"text":5})", false,
             R"("invalid args `text` for command `cmd_under_test`: invalid type: integer `5`, expected a string")"},
        Case{kText, nullptr, false,
             R"("invalid args `text` for command `cmd_under_test`: command cmd_under_test expected a value for key text but the IPC call used a bytes payload")"},
        Case{kLabel, R"({})", true, "label=none"},
        Case{kLabel, R"({"label":null})", true, "label=none"},
        Case{kLabel, R"([1,2])", true, "label=none"},
        Case{kLabel, R"({"label":"mic"})", true, "label=mic"},
        Case{kLabel, nullptr, false,
             R"("invalid args `label` for command `cmd_under_test`: command cmd_under_test expected a value for key label but the IPC call used a bytes payload")"},
        Case{kNothing, nullptr, true, "ran"},
        Case{kHeight, R"({"height":90})", true, "height=90.000000"},
        Case{kHeight, R"({"height":-3})", true, "height=-3.000000"},
        Case{kHeight, R"({"height":null})", false,
             R"("invalid args `height` for command `cmd_under_test`: invalid type: null, expected f64")"},
        Case{kOptHeight, R"({"height":120.5})", true, "height=120.500000"},
        Case{kOptHeight, R"({"height":null})", true, "none"},
        Case{kOptHeight, R"({"height":"120"})", false,
             R"("invalid args `height` for command `cmd_under_test`: invalid type: string \"120\", expected f64")"},
        Case{kCount, R"({"deleteGraphemes":0})", true, "count=0"},
        Case{kCount, R"({"deleteGraphemes":4294967295})", true, "count=4294967295"},
        Case{kCount, R"({"deleteGraphemes":4294967296})", false,
             R"("invalid args `deleteGraphemes` for command `cmd_under_test`: invalid value: integer `4294967296`, expected u32")"},
        Case{kCount, R"({"deleteGraphemes":-1})", false,
             R"("invalid args `deleteGraphemes` for command `cmd_under_test`: invalid value: integer `-1`, expected u32")"},
        Case{kCount, R"({"deleteGraphemes":1.0})", false,
             R"("invalid args `deleteGraphemes` for command `cmd_under_test`: invalid type: floating point `1.0`, expected u32")"},
        Case{kPort, R"({"port":65535})", true, "port=65535"},
        Case{kPort, R"({"port":0})", true, "port=0"},
        Case{kPort, R"({"port":65536})", false,
             R"("invalid args `port` for command `cmd_under_test`: invalid value: integer `65536`, expected u16")"},
        Case{kPort, R"({"port":8080.0})", false,
             R"("invalid args `port` for command `cmd_under_test`: invalid type: floating point `8080.0`, expected u16")"},
        Case{kChannel, R"({"channel":"__CHANNEL__:17"})", true, "channel=17"},
        Case{kChannel, R"({"channel":"__CHANNEL__:+17"})", true, "channel=17"},
        Case{kChannel, R"({"channel":"__CHANNEL__:"})", false,
             R"("invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format")"},
        Case{kChannel, R"({"channel":"__CHANNEL__:x"})", false,
             R"("invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format")"},
        Case{kChannel, R"({"channel":"__CHANNEL__:4294967296"})", false,
             R"("invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format")"},
        Case{kChannel, R"({"channel":"17"})", false,
             R"("invalid channel value `17`, expected a string in the `__CHANNEL__:ID` format")"},
        Case{kChannel, R"({"channel":17})", false,
             R"("invalid args `channel` for command `cmd_under_test`: invalid type: integer `17`, expected a string")"},
        // Parameters are taken in order: the window before the text.
        Case{kWindowText, R"({"text":"a"})", true, "main/a"},
        Case{kWindowText, R"({})", false, kMissingText}));

// Covers parameters that do not come from the payload: the three invokes carry an empty object,
// and the window label is set on the invoke itself.
TEST(ImplicitParameters, WindowComesFromTheBridgeAndStateMustBeRegistered) {
    InvokeHarness h;
    std::optional<Answer> answer;
    Invoke inv = h.make("cmd_under_test", json::Value::Object{}, "live-overlay");
    inv.responder = Responder([&](Answer a) { answer = std::move(a); });
    run<&take_window, WindowParam>.call(inv);
    EXPECT_EQ(seen, "window=live-overlay");

    Invoke not_a_window = h.make("cmd_under_test", json::Value::Object{}, std::nullopt);
    not_a_window.responder = Responder([&](Answer a) { answer = std::move(a); });
    run<&take_window, WindowParam>.call(not_a_window);
    ASSERT_TRUE(answer);
    // `answer` is shared by the three calls, so the checks on `ok` and on the text are what tell
    // this refusal from the first call's success.
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, "\"the calling webview is not the only webview of an application window\"");

    Invoke stateful = h.make("daemon_endpoint", json::Value::Object{});
    stateful.responder = Responder([&](Answer a) { answer = std::move(a); });
    // The window call left its label in `seen`; once cleared, an empty value shows that take_state
    // did not run.
    seen.clear();
    // The second template argument is the field name quoted in the refusal; the command name in it
    // comes from the invoke.
    run<&take_state, StateParam<Unregistered, "supervisor">>.call(stateful);
    EXPECT_EQ(seen, "");
    EXPECT_EQ(answer->json,
              "\"state not managed for field `supervisor` on command `daemon_endpoint`. You must call `.manage()` before "
              "using this command\"");
}

}  // namespace
}  // namespace vestral::dispatch
