// The text-provider rows reached through the dispatcher: the broker found, the request decoded,
// results written and failures answered as the provider error object.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "invoke_harness.h"
#include "platform/credential_store_memory.h"
#include "text_providers/text_provider_broker.h"

namespace vestral::dispatch {
namespace {

class TextProviderRows : public ::testing::Test {
protected:
    TextProviderRows() {
        h.app.states().manage<text_providers::TextProviderBroker>("broker", credentials, text_providers::TextProviderSettings{});
    }

    std::string answer(const std::string& command, const std::string& args, std::optional<std::string> window = "main") {
        auto out = h.call(command, args, std::move(window));
        EXPECT_TRUE(out.taken) << command;
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }

    testing::InvokeHarness h;
    platform::MemoryCredentialStore credentials;
};

TEST_F(TextProviderRows, AnswersAndErrorObjects) {
    EXPECT_TRUE(answer("text_provider_capabilities", "{}").starts_with(R"(ok {"supportsCancel":true,)"));
    EXPECT_EQ(answer("text_provider_list_profiles", "{}", "live-overlay"),
              R"(err {"code":"forbidden_window","message":"Text provider commands are available only to the main window.",)"
              R"("retryAfterMs":null})");
    EXPECT_EQ(answer("text_provider_set_credential", R"({"request":{"provider":"google","profileId":"g","secret":" k ","baseUrl":null}})"),
              R"(ok {"credentialRef":"keychain://dev.vestral.desktop.text-provider/google:g","configured":true})");
    EXPECT_EQ(credentials.read("dev.vestral.desktop.text-provider", "google:g").value(), R"({"secret":"k","allowed_endpoint":null})");
    EXPECT_EQ(answer("text_provider_delete_credential",
                     R"({"request":{"credentialRef":"keychain://dev.vestral.desktop.text-provider/google:g"}})"),
              "ok true");
    EXPECT_EQ(answer("text_provider_cancel", R"({"request":{"requestId":"nothing-running"}})"), "ok false");
    EXPECT_EQ(answer("text_provider_translate",
                     R"({"request":{"requestId":"r1","provider":"google","official":false,"text":"  ","targetLanguage":"de"}})"),
              R"(err {"code":"empty_input","message":"Text to process is empty.","retryAfterMs":null})");
    EXPECT_EQ(answer("text_provider_polish",
                     R"({"request":{"requestId":"r1","provider":"microsoft","official":false,"text":"Hi"}})"),
              R"(err {"code":"unsupported_operation","message":"Polishing requires an OpenAI-compatible provider.","retryAfterMs":null})");
    EXPECT_EQ(answer("text_provider_polish", R"({"request":7})"),
              R"(err "invalid args `request` for command `text_provider_polish`: invalid type: integer `7`, expected struct )"
              R"(TextTransformRequest")");
}

// A credential store whose every call waits until the test lets it go on, as a keyring call waits
// on an unlock prompt that nobody answers.
class HeldCredentialStore final : public platform::CredentialStore {
public:
    std::expected<std::optional<std::string>, std::string> read(const std::string& service, const std::string& account) override {
        hold();
        return inner_.read(service, account);
    }
    std::expected<void, std::string> write(const std::string& service, const std::string& account, const std::string& secret) override {
        hold();
        return inner_.write(service, account, secret);
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        hold();
        return inner_.remove(service, account);
    }
    // Whether a call reached the store within the bound.
    bool reached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ > 0; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool held_ = true;
    platform::MemoryCredentialStore inner_;
};

// The page's invoke is handed over on the shell's main loop: a credential call that waits on the
// keyring must leave it free, and answers as before once the keyring does.
TEST(TextProviderCredentialRows, AKeyringThatWaitsHoldsUpNoInvoke) {
    struct Case {
        std::string command;
        std::string args;
        std::string reply;
    };
    const Case cases[] = {
        {"text_provider_set_credential", R"({"request":{"provider":"google","profileId":"g","secret":"k","baseUrl":null}})",
         R"(ok {"credentialRef":"keychain://dev.vestral.desktop.text-provider/google:g","configured":true})"},
        {"text_provider_delete_credential", R"({"request":{"credentialRef":"keychain://dev.vestral.desktop.text-provider/google:g"}})",
         "ok false"},
    };
    for (const Case& c : cases) {
        HeldCredentialStore store;
        testing::InvokeHarness h;
        h.app.states().manage<text_providers::TextProviderBroker>("broker", store, text_providers::TextProviderSettings{});
        std::promise<Answer> answered;
        std::future<Answer> answer = answered.get_future();
        Invoke inv = h.make(c.command, json::parse(c.args).value());
        inv.responder = Responder([&answered](Answer a) { answered.set_value(std::move(a)); });
        auto dispatched = std::async(std::launch::async, [&inv] { return handle_invoke(std::move(inv)); });
        const bool returned = dispatched.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const bool reached = store.reached();
        const bool answered_early = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        store.let_go();
        ASSERT_TRUE(returned) << c.command << ": the invoke waited on the keyring";
        EXPECT_TRUE(dispatched.get());
        EXPECT_TRUE(reached) << c.command;
        EXPECT_FALSE(answered_early) << c.command;
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.command;
        const Answer a = answer.get();
        EXPECT_EQ((a.ok ? "ok " : "err ") + a.json, c.reply);
    }
}

}  // namespace
}  // namespace vestral::dispatch
