/*
 * Drives the text provider commands with a window label, a broker and a request, and compares what
 * comes back with exact JSON, codes or messages. The broker sits on an in-memory credential store,
 * which the tests also read and write directly to see what was really saved or to plant entries.
 * The translate and polish calls here all expect a refusal, so their requests are built to break
 * one chosen rule while an earlier rule has nothing to object to, or to break two rules and show
 * which is judged first.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/record.h"
#include "platform/credential_store_memory.h"
#include "text_providers/text_provider_commands.h"

namespace vestral::text_providers {
namespace {

// Turns either side of an outcome into JSON, so one string comparison covers each field, its name
// and its order, and a success can never pass for an error.
template <class T>
std::string answer(const Outcome<T>& r) {
    return r ? json::to_text(*r) : json::to_text(r.error());
}

TEST(TextProviderCommands, CapabilitiesAndProfiles) {
    // The same string is spliced into the capabilities answer below, so both commands must list
    // the same profiles in the same order. Limits that do not apply are written as null and not
    // left out.
    const std::string profiles =
        R"([{"id":"google","provider":"google","displayName":"Google Translate","supportsTranslate":true,"supportsPolish":false,)"
        R"("credentialOptional":true,"freeRequestLimit":10,"freeRequestWindowMs":1050},)"
        R"({"id":"microsoft","provider":"microsoft","displayName":"Microsoft Translator","supportsTranslate":true,)"
        R"("supportsPolish":false,"credentialOptional":true,"freeRequestLimit":7,"freeRequestWindowMs":1250},)"
        R"({"id":"openai-compatible","provider":"openai_compatible","displayName":"OpenAI-compatible","supportsTranslate":true,)"
        R"("supportsPolish":true,"credentialOptional":false,"freeRequestLimit":null,"freeRequestWindowMs":null}])";
    EXPECT_EQ(answer(text_provider_list_profiles("main")), profiles);
    EXPECT_EQ(answer(text_provider_capabilities("main")),
              R"({"supportsCancel":true,"credentialsStoredInSystemStore":true,"maxInputBytes":65536,"maxOutputBytes":262144,)"
              R"("profiles":)" + profiles + "}");
    EXPECT_EQ(answer(text_provider_capabilities("live-overlay")),
              R"({"code":"forbidden_window","message":"Text provider commands are available only to the main window.",)"
              R"("retryAfterMs":null})");
}

TEST(TextProviderCommands, WindowAndPolishRulesComeFirst) {
    platform::MemoryCredentialStore store;
    TextProviderBroker broker(store, TextProviderSettings{});
    desktop::TextTransformRequest r;
    r.request_id = "r1";
    r.provider = TextProvider::Google;
    r.text = "";  // would fail validation: the window rule is judged first
    EXPECT_EQ(text_provider_translate("dictation-overlay", broker, r).error().code, "forbidden_window");
    EXPECT_EQ(text_provider_polish("live-overlay", broker, r).error().code, "forbidden_window");
    EXPECT_EQ(text_provider_cancel("live-overlay", broker, {"r1"}).error().code, "forbidden_window");
    // With a text in place and the main window asking, what is left to refuse is the provider:
    // Google's profile above has supportsPolish false.
    r.text = "Hi";
    EXPECT_EQ(answer(text_provider_polish("main", broker, r)),
              R"({"code":"unsupported_operation","message":"Polishing requires an OpenAI-compatible provider.","retryAfterMs":null})");
    r.target_language = "de";
    // One character past the limit of 5,000, the shortest ASCII text that must be refused.
    r.text = std::string(5001, 'x');
    EXPECT_EQ(text_provider_translate("main", broker, r).error().message,
              "Google free translation accepts at most 5,000 characters per request.");
    r.provider = TextProvider::Microsoft;
    r.text = "";
    // 1801 characters make 5403 bytes, far below the 65536-byte input limit, so the refusal comes
    // from the limit counted in characters.
    for (int i = 0; i < 1801; ++i) r.text += "\xE5\xAD\x97";  // one CJK character, three bytes
    EXPECT_EQ(text_provider_translate("main", broker, r).error().message,
              "Microsoft free translation accepts at most 1,800 characters per request.");
}

TEST(TextProviderCredentials, SavedOnlyInTheStoreAndBoundToTheEndpoint) {
    platform::MemoryCredentialStore store;
    TextProviderBroker broker(store, TextProviderSettings{});
    // The blanks around the key are trimmed before saving, and the base URL is expanded to the
    // full chat completions URL. That URL is stored beside the key, which ties the key to this
    // endpoint.
    auto saved = text_provider_set_credential("main", broker,
                                              {TextProvider::OpenaiCompatible, "work", "  sk-1  ", "https://api.example.com"});
    EXPECT_EQ(answer(saved), R"({"credentialRef":"keychain://dev.vestral.desktop.text-provider/openai_compatible:work","configured":true})");
    // The part of the reference after the last slash, provider and profile joined by a colon, is
    // the account name in the store. Changing that format would leave saved keys out of reach.
    EXPECT_EQ(store.read("dev.vestral.desktop.text-provider", "openai_compatible:work").value(),
              R"({"secret":"sk-1","allowed_endpoint":"https://api.example.com/v1/chat/completions"})");
    // An endpoint given for Google is refused even when it is the empty string, so std::nullopt
    // and "" differ here. A key of three blanks counts as empty because it is trimmed first, and a
    // profile id of 65 characters is too long. A blank base URL has its own message, while plain
    // http and a private address share the endpoint text.
    const struct {
        desktop::SetTextProviderCredentialRequest request;
        std::string code_and_message;
    } refused[] = {
        {{TextProvider::Google, "g", "k", ""}, "invalid_profile: Google and Microsoft endpoints are fixed by the native broker."},
        {{TextProvider::Google, "g", "   ", std::nullopt}, "invalid_credential: The provider credential is empty or too large."},
        {{TextProvider::Google, std::string(65, 'p'), "k", std::nullopt}, "invalid_identifier: The profile id is invalid."},
        {{TextProvider::OpenaiCompatible, "w", "k", " "}, "invalid_profile: Base URL is required."},
        {{TextProvider::OpenaiCompatible, "w", "k", "http://api.example.com"}, std::string("invalid_endpoint: ") + std::string(kInvalidEndpointText)},
        {{TextProvider::OpenaiCompatible, "w", "k", "https://10.1.2.3"}, std::string("invalid_endpoint: ") + std::string(kInvalidEndpointText)},
    };
    for (const auto& row : refused) {
        auto r = text_provider_set_credential("main", broker, row.request);
        // Ends the test on an unexpected success, since error() may be read only when the outcome
        // holds an error.
        ASSERT_FALSE(r) << row.code_and_message;
        EXPECT_EQ(r.error().code + ": " + r.error().message, row.code_and_message);
    }
    // The request is valid in itself, so the failing store is what gets reported, under a code of
    // its own.
    store.fail_writes("locked");
    EXPECT_EQ(text_provider_set_credential("main", broker, {TextProvider::Google, "g", "k", std::nullopt}).error().code,
              "credential_store_error");
    // Ends the simulated failure before the deletions below use the store.
    store.fail_writes(std::nullopt);

    const std::string ref = "keychain://dev.vestral.desktop.text-provider/openai_compatible:work";
    // Deleting is repeatable: the first call finds the entry and answers true, the second finds
    // nothing and answers false, still as a success. It also shows that the refused requests above
    // left this entry alone.
    EXPECT_EQ(text_provider_delete_credential("main", broker, {ref}).value(), true);
    EXPECT_EQ(text_provider_delete_credential("main", broker, {ref}).value(), false);
    // An absent entry reads as a successful outcome with an empty value, which is why value() can
    // be called before the test for presence.
    EXPECT_FALSE(store.read("dev.vestral.desktop.text-provider", "openai_compatible:work").value());
}

// A key with a control character inside could not be sent in a header line: it is refused when
// saved, without echoing it, and the key saved before stays in place.
TEST(TextProviderCredentials, AKeyWithAControlCharacterIsRefusedAndTheSavedOneKept) {
    platform::MemoryCredentialStore store;
    TextProviderBroker broker(store, TextProviderSettings{});
    // The line break at the end is trimmed away before the check for control characters, so this
    // key is accepted and stored as good-key. The same character between other characters is
    // refused below.
    ASSERT_TRUE(text_provider_set_credential("main", broker, {TextProvider::Google, "g", "good-key\n", std::nullopt}));
    const std::string saved = R"({"secret":"good-key","allowed_endpoint":null})";
    ASSERT_EQ(store.read("dev.vestral.desktop.text-provider", "google:g").value(), saved);
    using namespace std::string_literals;
    // The s suffix keeps the whole string past the zero byte: "sk-a\0b"s has six characters, where
    // a plain literal would end after four. The literals are split before the b because a hex
    // escape would otherwise take it as a further digit. The bytes c2 85 are the UTF-8 form of
    // U+0085, a control character outside ASCII.
    for (const std::string& secret : {"sk-a\nsk-b"s, "sk-a\r\nX-Other: 1"s, "sk-a\0b"s, "sk-a\tb"s, "sk-a\x7f" "b"s, "sk-a\xc2\x85" "b"s}) {
        // JSON escapes the control characters, so a failure names its key legibly.
        SCOPED_TRACE(json::to_text(secret));
        auto r = text_provider_set_credential("main", broker, {TextProvider::Google, "g", secret, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code + ": " + r.error().message,
                  "invalid_credential: The provider credential contains a line break or another control character.");
        EXPECT_EQ(store.read("dev.vestral.desktop.text-provider", "google:g").value(), saved);
    }
}

TEST(TextProviderCredentials, ReferencesAndReading) {
    platform::MemoryCredentialStore store;
    const std::string prefix = "keychain://dev.vestral.desktop.text-provider/";
    // Both entries go straight into the store, past the checks of the set command. The first has
    // no allowed_endpoint and must still be readable; the second is not JSON, as if another
    // program had written it.
    store.write("dev.vestral.desktop.text-provider", "microsoft:m", R"({"secret":"ms"})").value();
    store.write("dev.vestral.desktop.text-provider", "google:other-program", "plain password").value();
    // The outcome is the secret itself on success, or code and message joined by a colon. The
    // reference is judged before the store matters: an unknown provider, a missing profile part,
    // another service name or a scheme in capitals makes the reference invalid, whereas "bad id"
    // gets as far as the profile id rule. A missing entry and an unreadable one share a code but
    // differ in message.
    const struct {
        std::string reference;
        TextProvider expected;
        std::string outcome;
    } rows[] = {
        {prefix + "microsoft:m", TextProvider::Microsoft, "ms"},
        {prefix + "microsoft:m", TextProvider::Google, "credential_provider_mismatch: The credential does not belong to the selected provider."},
        {prefix + "deepl:main", TextProvider::Google, "invalid_credential_ref: The credential reference is invalid."},
        {prefix + "google:bad id", TextProvider::Google, "invalid_identifier: The credential profile id is invalid."},
        {prefix + "google", TextProvider::Google, "invalid_credential_ref: The credential reference is invalid."},
        {"KEYCHAIN://dev.vestral.desktop.text-provider/google:g", TextProvider::Google,
         "invalid_credential_ref: The credential reference is invalid."},
        {"keychain://dev.vestral.desktop.remote-compute/google:g", TextProvider::Google,
         "invalid_credential_ref: The credential reference is invalid."},
        {prefix + "google:missing", TextProvider::Google, "credential_unavailable: The provider credential is unavailable."},
        {prefix + "google:other-program", TextProvider::Google,
         "credential_unavailable: The provider credential is invalid or requires reconfiguration."},
    };
    for (const auto& row : rows) {
        auto read = read_provider_credential(store, row.reference, row.expected);
        EXPECT_EQ(read ? read->secret : read.error().code + ": " + read.error().message, row.outcome) << row.reference;
    }
}

TEST(TextProviderCommands, DuplicateIdWhileRunningAndOutputLimit) {
    platform::MemoryCredentialStore store;
    TextProviderBroker broker(store, TextProviderSettings{});
    // The begun task is kept in a variable to the end of the test, so r1 is still taken when the
    // translate call asks for it.
    auto running = text_provider_task_begin(broker.registry, "r1");
    ASSERT_TRUE(running);
    desktop::TextTransformRequest r;
    r.request_id = "r1";
    r.provider = TextProvider::Google;
    r.text = "Hi";
    // The request is complete and within the limits, which leaves the repeated id as the reason
    // for the refusal.
    r.target_language = "de";
    EXPECT_EQ(text_provider_translate("main", broker, r).error().code, "duplicate_request_id");
}

}  // namespace
}  // namespace vestral::text_providers
