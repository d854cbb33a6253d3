/*
 * Builds invokes for an App that sits on a fake shell, sends them through the dispatcher and
 * collects the answer. A test that needs its own responder takes the invoke from `make` and runs
 * it itself.
 */
#pragma once
// Invokes commands the way a bridge does and waits for the answer.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "dispatch/invoke.h"
#include "fake_window_shell.h"
#include "json/reader.h"

namespace vestral::testing {

struct Outcome {
    bool taken = false;
    std::optional<dispatch::Answer> answer;
};

class InvokeHarness {
public:
    explicit InvokeHarness(std::vector<std::string> args = {"vestral-desktop"}) : app(shell, std::move(args)) {}

    // Must stay declared before `app`, which is constructed from it: members are built in this
    // order and destroyed in reverse.
    FakeWindowShell shell;
    desktop::App app;

    dispatch::Invoke make(std::string command, dispatch::Payload payload, std::optional<std::string> window = "main") {
        dispatch::Invoke inv;
        inv.command = std::move(command);
        inv.payload = std::move(payload);
        inv.window_label = std::move(window);
        // The invoke keeps a plain pointer, so the harness has to outlive it.
        inv.app = &app;
        return inv;
    }

    // Sends the invoke through the dispatcher; waits (boundedly) for an answer when taken.
    Outcome call(dispatch::Invoke inv) {
        // Shared with the responder, so an answer that comes after the wait has ended still finds
        // its promise.
        auto promise = std::make_shared<std::promise<dispatch::Answer>>();
        std::future<dispatch::Answer> future = promise->get_future();
        inv.responder = dispatch::Responder([promise](dispatch::Answer a) { promise->set_value(std::move(a)); });
        Outcome out;
        out.taken = dispatch::handle_invoke(std::move(inv));
        if (out.taken && future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) out.answer = future.get();
        return out;
    }

    Outcome call(std::string command, const std::string& args_json, std::optional<std::string> window = "main") {
        return call(make(std::move(command), json::parse(args_json).value(), std::move(window)));
    }
};

}  // namespace vestral::testing
