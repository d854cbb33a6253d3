// The rows that reach the keyring: the shell hands every invoke over on its main loop, so a
// keyring call that waits (an unlock prompt nobody answers) must not hold up the invoke.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "held_credential_store.h"
#include "invoke_harness.h"
#include "remote_compute/state_document.h"
#include "sidecar/sidecar_host.h"
#include "test_support.h"
#include "text_providers/text_provider_broker.h"

namespace vestral::dispatch {
namespace {

// The application's facilities that hold the keyring, over the holding store, in a fresh home.
struct KeyringApp {
    // The broker gets the store directly and the sidecar host gets a pointer to it, so a keyring
    // call made through either one ends up in the same held store.
    KeyringApp() {
        auto& states = h.app.states();
        states.manage<text_providers::TextProviderBroker>("broker", store, text_providers::TextProviderSettings{});
        sidecar::SidecarHost host;
        host.credentials = &store;
        states.manage<sidecar::SidecarHost>("host", std::move(host));
        states.manage<remote_compute::RemoteComputeStore>("remote");
    }

    // A client paired with a server, whose token a change that ends the pairing deletes.
    void pair() {
        // The file is written after the remote store is managed and before the invoke, so a paired
        // case holds only if the command reads the document when it runs. The fingerprint is 64
        // characters long, and the credential reference names the token that unpairing has to
        // delete.
        vestral::testing::write_bytes(home / "desktop_remote_compute.json",
                                      R"({"role":"client","client":{"host":"192.168.1.20","port":9000,"status":"connected",)"
                                      R"("server_fingerprint":")" + std::string(64, 'a') + R"(","device_id":"dev-1",)"
                                      R"("credential_ref":"keychain://vestral/dev-1"}})");
    }

    // The order of these members matters. The home directory must exist before the environment
    // variable names it, and the harness comes last so that it is destroyed first, while the store
    // its states point to is still alive.
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    vestral::testing::HeldCredentialStore store;
    testing::InvokeHarness h;
};

TEST(KeyringRows, AKeyringThatWaitsHoldsUpNoInvoke) {
    struct Case {
        std::string command;
        std::string args;
        std::string reply;
        bool paired = false;
    };
    // The state a change that ended the pairing answers.
    auto unpaired = [](const std::string& role, const std::string& host) {
        // Host and port survive the end of a pairing, while the fingerprint, device id and
        // credential reference become null. Only the command that sets a new client host changes
        // the host in the reply.
        return R"(ok {"role":")" + role + R"(","client":{"host":")" + host +
               R"(","port":9000,"status":"idle","safety_code":null,"request_id":null,"server_fingerprint":null,"device_id":null,)"
               R"("credential_ref":null,"paired_at":null,"message":null},)"
               R"("server":{"listen_address":"127.0.0.1","port":8080,"pending_requests":[],"paired_devices":[]}})";
    };
    const Case cases[] = {
        {"text_provider_set_credential", R"({"request":{"provider":"google","profileId":"g","secret":"k","baseUrl":null}})",
         R"(ok {"credentialRef":"keychain://dev.vestral.desktop.text-provider/google:g","configured":true})"},
        {"text_provider_delete_credential", R"({"request":{"credentialRef":"keychain://dev.vestral.desktop.text-provider/google:g"}})",
         "ok false"},
        {"daemon_hf_token_present", "{}", "ok false"},
        {"daemon_set_hf_token", R"({"token":" hf_x "})", "ok null"},
        {"daemon_set_hf_token", "{}", "ok null"},
        {"remote_compute_set_role", R"({"role":"local"})", unpaired("local", "192.168.1.20"), true},
        {"remote_compute_set_client_config", R"({"host":"10.0.0.9","port":9000})", unpaired("client", "10.0.0.9"), true},
        {"remote_compute_disconnect_client", "{}", unpaired("client", "192.168.1.20"), true},
        {"remote_compute_cancel_client_pairing", "{}", unpaired("client", "192.168.1.20"), true},
    };
    for (const Case& c : cases) {
        // Each case gets an application of its own, so a token stored by one row is not there for
        // the next, and the store starts out holding again.
        KeyringApp f;
        if (c.paired) f.pair();
        std::promise<Answer> answered;
        std::future<Answer> answer = answered.get_future();
        Invoke inv = f.h.make(c.command, json::parse(c.args).value());
        inv.responder = Responder([&answered](Answer a) { answered.set_value(std::move(a)); });
        // The invoke runs on a second thread so that one stuck on the keyring shows up as a
        // timeout. The lambda borrows inv, which works because the future from std::async waits
        // for its thread when destroyed, and it is destroyed before inv.
        auto dispatched = std::async(std::launch::async, [&inv] { return handle_invoke(std::move(inv)); });
        const bool returned = dispatched.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Both facts are sampled while the store still holds its caller. Read after let_go, an
        // answer would no longer tell whether it had waited for the keyring.
        const bool reached = f.store.reached();
        const bool answered_early = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        // The store is released before the first assertion, because a failed ASSERT leaves the
        // test and the destructor of dispatched would then wait for a call that is still held.
        f.store.let_go();
        ASSERT_TRUE(returned) << c.command << ": the invoke waited on the keyring";
        EXPECT_TRUE(dispatched.get());
        EXPECT_TRUE(reached) << c.command;
        EXPECT_FALSE(answered_early) << c.command;
        // The wait is bounded here because get() on an answer that never comes would block for
        // good.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.command;
        const Answer a = answer.get();
        EXPECT_EQ((a.ok ? "ok " : "err ") + a.json, c.reply) << c.command << " " << c.args;
    }
}

}  // namespace
}  // namespace vestral::dispatch
