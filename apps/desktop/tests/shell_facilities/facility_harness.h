#pragma once
// The shell facilities over in-memory hosts: invokes go through the router as a shell sends
// them (or straight to the application's dispatcher), and the answer (with any channel
// messages) is waited for. The deep-link facility is registered first, as at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../dispatch/fake_window_shell.h"
#include "common/env.h"
#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/fake/memory_window_controls.h"
#include "platform/fake/recording_url_opener.h"
#include "platform/fake/scripted_dialog_host.h"
#include "shell/facilities/deep_link_events.h"
#include "shell/facilities/shell_facilities.h"
#include "sidecar/daemon_supervisor.h"
#include "test_support.h"

namespace vestral::testing {

// Channel messages as the page would receive them.
class CollectedChannels final : public dispatch::ChannelSink {
public:
    void send_bytes(std::uint32_t, const dispatch::Bytes& bytes) override {
        std::lock_guard lock(mutex);
        messages.push_back(bytes);
    }
    void send_json(std::uint32_t, const std::string&) override {}
    std::vector<dispatch::Bytes> taken() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<dispatch::Bytes> messages;
};

struct FacilityReply {
    bool taken = false;
    std::optional<dispatch::Answer> answer;
    // The answer's body parsed; null when there was none.
    json::Value value() const { return answer ? json::parse(answer->json).value() : json::Value(); }
    bool ok() const { return answer && answer->ok; }
    // The error text of a failed answer.
    std::string error() const {
        if (!answer || answer->ok) return "(no error)";
        auto v = json::parse(answer->json);
        return v && v->as_string() ? *v->as_string() : answer->json;
    }
};

class FacilityHarness {
public:
    explicit FacilityHarness(std::vector<std::string> args = {"vestral-desktop"}) : app(shell, std::move(args)) {
        app.states().manage<desktop::DeepLinkFacility>("vestral_desktop::deep_link::DeepLinkFacility", shell);
        auto d = std::make_unique<platform::ScriptedDialogHost>();
        auto o = std::make_unique<platform::RecordingUrlOpener>();
        auto w = std::make_unique<platform::MemoryWindowControls>(
            std::vector<std::string>{"main", "live-overlay", "dictation-overlay"});
        dialogs = d.get();
        opener = o.get();
        windows = w.get();
        facilities = std::make_unique<platform::ShellFacilities>(app, platform::FacilityHosts{std::move(d), std::move(o), std::move(w)});
        shell.shell_facilities = facilities.get();
    }
    ~FacilityHarness() {
        app.tasks().shutdown();
        if (auto* supervisor = app.states().try_get<sidecar::DaemonSupervisor>()) sidecar::shutdown_daemon_supervisor(*supervisor);
    }

    // Makes `origin` the address of the kernel the application runs: a stand-in process holds
    // the supervisor's slot under it.
    void run_kernel_at(const std::string& origin) {
        auto* supervisor = app.states().try_get<sidecar::DaemonSupervisor>();
        if (supervisor == nullptr) supervisor = &app.states().manage<sidecar::DaemonSupervisor>("supervisor");
        auto child = platform::ChildProcess::spawn({"/bin/sleep", {"600"}, platform::child_environment({})});
        ASSERT_TRUE(child) << child.error().to_string();
        std::lock_guard lock(supervisor->managed_mutex);
        sidecar::terminate_daemon_child(supervisor->managed);
        supervisor->managed.emplace(sidecar::ManagedDaemon{std::move(*child), "/bin/sleep", origin, "token", "native", {}, {}, {}});
    }

    // Sends the invoke; with `wait`, waits (boundedly) for its answer.
    FacilityReply call(const std::string& command, const std::string& args_json, std::string window = "main",
                       bool local = true, bool wait = true) {
        auto [inv, future] = make(command, args_json, std::move(window));
        FacilityReply reply;
        reply.taken = facilities->route(inv, local);
        if (reply.taken && wait && future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            reply.answer = future.get();
        }
        if (!wait) pending_ = std::move(future);
        return reply;
    }

    // An application command through the dispatcher; waits (boundedly) for its answer.
    FacilityReply call_app(const std::string& command, const std::string& args_json) {
        auto [inv, future] = make(command, args_json, "main");
        FacilityReply reply;
        reply.taken = dispatch::handle_invoke(std::move(inv));
        if (reply.taken && future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            reply.answer = future.get();
        }
        return reply;
    }

    // The answer of the last call made without waiting.
    std::optional<dispatch::Answer> last_answer() {
        if (pending_.valid() && pending_.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return pending_.get();
        return std::nullopt;
    }

    // Folder picks are kept in the home folder: a test that names none keeps them in a spare one.
    TempDir spare_home;
    ScopedEnv home_env{"VESTRAL_HOME", env_var_non_empty("VESTRAL_HOME").value_or(spare_home.path().string())};
    FakeWindowShell shell;
    desktop::App app;
    std::shared_ptr<CollectedChannels> channels = std::make_shared<CollectedChannels>();
    platform::ScriptedDialogHost* dialogs = nullptr;
    platform::RecordingUrlOpener* opener = nullptr;
    platform::MemoryWindowControls* windows = nullptr;
    std::unique_ptr<platform::ShellFacilities> facilities;

private:
    std::pair<dispatch::Invoke, std::future<dispatch::Answer>> make(const std::string& command, const std::string& args_json,
                                                                   std::string window) {
        auto promise = std::make_shared<std::promise<dispatch::Answer>>();
        auto future = promise->get_future();
        dispatch::Invoke inv;
        inv.command = command;
        inv.payload = json::parse(args_json).value();
        inv.window_label = std::move(window);
        inv.app = &app;
        inv.channels = channels;
        inv.responder = dispatch::Responder([promise](dispatch::Answer a) { promise->set_value(std::move(a)); });
        return {std::move(inv), std::move(future)};
    }

    std::future<dispatch::Answer> pending_;
};

}  // namespace vestral::testing
