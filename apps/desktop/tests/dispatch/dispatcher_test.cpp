#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "dispatch/command_names.h"
#include "dispatch/command_table.h"
#include "dispatch/dispatcher.h"
#include "invoke_harness.h"

namespace vestral::dispatch {
namespace {

using testing::InvokeHarness;

TEST(CommandMatching, ExactNamesOnly) {
    ASSERT_NE(find_command("desktop_log"), nullptr);
    EXPECT_EQ(find_command("desktop_log")->name, "desktop_log");
    for (const char* near_miss : {"Desktop_log", "desktop_log ", "desktop_lo", " desktop_log", "DESKTOP_LOG", ""}) {
        EXPECT_EQ(find_command(near_miss), nullptr) << near_miss;
    }
    EXPECT_EQ(find_command(std::string(46, 'a')), nullptr);
    EXPECT_EQ(find_command("system_audio_cancel_apple_speech_handoffX"), nullptr);
}

TEST(CommandMatching, EveryRowIsFoundUnderItsOwnName) {
    for (const CommandRow& row : command_rows()) {
        const CommandRow* found = find_command(row.name);
        ASSERT_NE(found, nullptr) << row.name;
        EXPECT_EQ(found->name, row.name);
    }
}

TEST(CommandMatching, VocabularyHasTheDocumentedShape) {
    std::size_t sync = 0;
    for (const CommandName& c : kCommandNames) {
        EXPECT_GE(c.name.size(), 11u) << c.name;
        EXPECT_LE(c.name.size(), 45u) << c.name;
        for (std::size_t n : {37u, 38u, 39u, 42u, 43u}) EXPECT_NE(c.name.size(), n) << c.name;
        sync += c.kind == Kind::Sync ? 1 : 0;
    }
    // refresh_model_catalog is listed as asynchronous because its wrapper only spawns a task, the
    // two capture starts because they wait for a device and a kernel switch, and the two
    // text-provider credential commands, the two model-hosting token commands and the four
    // remote-compute changes that may end a pairing because they wait on the keyring, and the three
    // typing commands because our own window reads the keys they type on the event loop.
    EXPECT_EQ(sync, 107u);
}

TEST(HandleInvoke, UnknownNamesAreNotTakenAndNotAnswered) {
    InvokeHarness h;
    auto out = h.call("Desktop_log", R"({"message":"x"})");
    EXPECT_FALSE(out.taken);
    EXPECT_FALSE(out.answer.has_value());
    EXPECT_EQ(command_not_found_text("Desktop_log"), "Command Desktop_log not found");
}

// Every listed command has its row now; the bridge's text still tells the two cases apart.
TEST(HandleInvoke, ListedCommandWithoutItsRowSaysSo) {
    EXPECT_EQ(command_not_found_text("kernel_cancel_download"), "kernel_cancel_download is not available in this build yet.");
    EXPECT_EQ(command_not_found_text("kernel_cancel_downloa"), "Command kernel_cancel_downloa not found");
}

TEST(HandleInvoke, SynchronousCommandIsAnsweredBeforeReturn) {
    InvokeHarness h;
    bool answered = false;
    Invoke inv = h.make("accessibility_permission_status", json::Value::Object{});
    inv.responder = Responder([&](Answer a) {
        answered = true;
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.json,
                  R"({"supported":false,"platform":"windows","trusted":false,"canRequest":false,"promptDispatched":false,)"
                  R"("message":"Accessibility permission is not required on Windows."})");
    });
    EXPECT_TRUE(handle_invoke(std::move(inv)));
    EXPECT_TRUE(answered);
}

// A command that throws is a defect the page must not wait on for ever, on the event loop or as a
// task; one that ends without answering (a relaunch) is left so.
TEST(HandleInvoke, ACommandThatThrowsIsRefusedAndOneThatReturnsIsLeftAlone) {
    InvokeHarness h;
    void (*throws)(Invoke&) = [](Invoke&) { throw std::runtime_error("broken"); };
    void (*returns)(Invoke&) = [](Invoke&) {};
    const struct {
        void (*go)(Invoke&);
        bool as_task;
        bool refused;
    } cases[] = {{throws, false, true}, {throws, true, true}, {returns, false, false}};
    for (const auto& c : cases) {
        auto promise = std::make_shared<std::promise<Answer>>();
        std::future<Answer> answer = promise->get_future();
        Invoke inv = h.make("broken_command", json::Value::Object{});
        inv.responder = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
        if (c.as_task) {
            detail::spawn_invoke(inv, c.go);
        } else {
            detail::call_guarded(inv, c.go);
        }
        const bool answered = answer.wait_for(std::chrono::seconds(c.refused ? 10 : 0)) == std::future_status::ready;
        ASSERT_EQ(answered, c.refused) << c.as_task;
        if (answered) {
            const Answer a = answer.get();
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.json, R"("Command broken_command failed unexpectedly.")");
        }
    }
}

// A task whose thread cannot start must not leave its page waiting: the command is refused at once.
TEST(HandleInvoke, ACommandWhoseTaskCannotStartIsRefusedAtOnce) {
    InvokeHarness h;
    h.app.tasks().set_thread_starter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    Invoke inv = h.make("stalled_command", json::Value::Object{});
    inv.responder = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
    bool ran = false;
    detail::spawn_invoke(inv, [&ran](Invoke&) { ran = true; });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Answer a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("Command stalled_command failed unexpectedly.")");
    h.app.tasks().shutdown();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vestral::dispatch
