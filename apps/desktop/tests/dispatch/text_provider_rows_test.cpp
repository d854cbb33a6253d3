// The text-provider rows reached through the dispatcher: the broker found, the request decoded,
// results written and failures answered as the provider error object.
#include <gtest/gtest.h>

#include <string>

#include "invoke_harness.h"
#include "platform/credential_store_memory.h"
#include "text_providers/text_provider_broker.h"

namespace vestral::dispatch {
namespace {

// Holds a harness with a broker registered among its app states and an in-memory credential store,
// so a test can look behind an answer at what was really stored.
class TextProviderRows : public ::testing::Test {
protected:
    // Registration is done in the body because `credentials` is declared after `h`: both members
    // exist by then.
    TextProviderRows() {
        h.app.states().manage<text_providers::TextProviderBroker>("broker", credentials, text_providers::TextProviderSettings{});
    }

    // Folds an outcome into one string, "ok " or "err " followed by its JSON, so a single
    // comparison checks both. A call without an answer becomes "(no answer)" instead of reading an
    // empty optional.
    std::string answer(const std::string& command, const std::string& args, std::optional<std::string> window = "main") {
        auto out = h.call(command, args, std::move(window));
        EXPECT_TRUE(out.taken) << command;
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }

    testing::InvokeHarness h;
    platform::MemoryCredentialStore credentials;
};

// The order of the credential steps matters: the set call stores what the read and the delete then
// rely on.
TEST_F(TextProviderRows, AnswersAndErrorObjects) {
    EXPECT_TRUE(answer("text_provider_capabilities", "{}").starts_with(R"(ok {"supportsCancel":true,)"));
    // The refusal is the provider error object, with a code, and not a bare string.
    EXPECT_EQ(answer("text_provider_list_profiles", "{}", "live-overlay"),
              R"(err {"code":"forbidden_window","message":"Text provider commands are available only to the main window.",)"
              R"("retryAfterMs":null})");
    // The answer gives back a reference built from service, provider and profile, not the secret
    // itself.
    EXPECT_EQ(answer("text_provider_set_credential", R"({"request":{"provider":"google","profileId":"g","secret":" k ","baseUrl":null}})"),
              R"(ok {"credentialRef":"keychain://dev.vestral.desktop.text-provider/google:g","configured":true})");
    // " k " was stored as "k": the secret is trimmed on the way in.
    EXPECT_EQ(credentials.read("dev.vestral.desktop.text-provider", "google:g").value(), R"({"secret":"k","allowed_endpoint":null})");
    EXPECT_EQ(answer("text_provider_delete_credential",
                     R"({"request":{"credentialRef":"keychain://dev.vestral.desktop.text-provider/google:g"}})"),
              "ok true");
    // Cancelling an unknown request is no error; it answers false.
    EXPECT_EQ(answer("text_provider_cancel", R"({"request":{"requestId":"nothing-running"}})"), "ok false");
    // Two spaces count as empty text.
    EXPECT_EQ(answer("text_provider_translate",
                     R"({"request":{"requestId":"r1","provider":"google","official":false,"text":"  ","targetLanguage":"de"}})"),
              R"(err {"code":"empty_input","message":"Text to process is empty.","retryAfterMs":null})");
    EXPECT_EQ(answer("text_provider_polish",
                     R"({"request":{"requestId":"r1","provider":"microsoft","official":false,"text":"Hi"}})"),
              R"(err {"code":"unsupported_operation","message":"Polishing requires an OpenAI-compatible provider.","retryAfterMs":null})");
    // A request that cannot be decoded gets a plain string, unlike the refusals above.
    EXPECT_EQ(answer("text_provider_polish", R"({"request":7})"),
              R"(err "invalid args `request` for command `text_provider_polish`: invalid type: integer `7`, expected struct )"
              R"(TextTransformRequest")");
}

}  // namespace
}  // namespace vestral::dispatch
