/*
 * Drives small stand-alone functions through the run, spawn and spawn_in_line handlers and checks
 * the JSON that reaches the responder. Commands wrapped by run answer before the call returns, so
 * a helper can collect their answer directly; the spawned ones answer from a task, so their tests
 * wait on a future with a time limit. The spawned functions are steered and observed through
 * globals: a flag that holds one back, and a log that records when calls on a line start and end.
 * The last test replaces the thread starter to see what a line does when its task cannot begin.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dispatch/command.h"
#include "invoke_harness.h"

namespace vestral::dispatch {
namespace {

using testing::InvokeHarness;

// An error of this type is sent as a JSON object and not as text. The record sets the key names,
// so retry_after_ms appears as retryAfterMs, and an empty one is written as null instead of being
// left out.
struct CodeMessage {
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after_ms;
    static constexpr auto json_record = json::record("CodeMessage", json::lenient, json::field("code", &CodeMessage::code),
                                                     json::field("message", &CodeMessage::message),
                                                     json::field("retryAfterMs", &CodeMessage::retry_after_ms));
};

std::expected<void, std::string> fails_with_text() { return std::unexpected("Unknown close behavior: hide"); }
std::expected<bool, CodeMessage> fails_with_object() {
    return std::unexpected(CodeMessage{"forbidden_window", "Text provider commands are available only to the main window.", {}});
}
// The call succeeds with nothing to return, so the answer must be ok with null, not an error.
std::expected<std::optional<std::map<std::string, std::string>>, std::string> absent_map() { return std::nullopt; }
std::optional<std::string> some_text() { return "exit"; }
// Zero must come out as the number 0 and not be taken for an absent value.
std::uint64_t a_count() { return 0; }

// This works only for handlers that answer before call returns: the responder writes to a local
// variable, and value() throws if nothing has been written by then.
Answer answer_of(Handler handler) {
    InvokeHarness h;
    std::optional<Answer> answer;
    Invoke inv = h.make("cmd_under_test", json::Value::Object{});
    inv.responder = Responder([&](Answer a) { answer = std::move(a); });
    handler.call(inv);
    return answer.value();
}

TEST(Responses, OutcomesBecomeOneOfTheEncodings) {
    Answer text = answer_of(run<&fails_with_text>);
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.json, R"("Unknown close behavior: hide")");

    Answer object = answer_of(run<&fails_with_object>);
    EXPECT_FALSE(object.ok);
    EXPECT_EQ(object.json,
              R"({"code":"forbidden_window","message":"Text provider commands are available only to the main window.","retryAfterMs":null})");

    Answer absent = answer_of(run<&absent_map>);
    EXPECT_TRUE(absent.ok);
    EXPECT_EQ(absent.json, "null");
    EXPECT_EQ(answer_of(run<&some_text>).json, R"("exit")");
    EXPECT_EQ(answer_of(run<&a_count>).json, "0");
}

TEST(Responses, ResponderAnswersOnce) {
    int calls = 0;
    Responder r([&](Answer) { ++calls; });
    r.resolve_json("null");
    // The second answer is dropped without an error and the callback count stays at one, whichever
    // kind of answer comes late.
    r.reject_json("\"late\"");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.answered());
}

// The flag is never set back to false, so every slow_echo after the first release returns without
// waiting.
std::atomic<bool> release{false};
std::string slow_echo(std::string text) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return text;
}

TEST(AsynchronousCommands, TakenAtOnceAnsweredLaterWithArgumentErrorsToo) {
    InvokeHarness h;
    constexpr Handler kSlow = spawn<&slow_echo, Arg<std::string, "text">>;
    std::promise<Answer> done;
    Invoke inv = h.make("cmd_under_test", json::parse(R"({"text":"later"})").value());
    inv.responder = Responder([&](Answer a) { done.set_value(std::move(a)); });
    kSlow.call(inv);  // returns while the task still waits
    std::future<Answer> f = done.get_future();
    // A timeout here proves that the call returned without an answer while the task was still
    // polling the flag.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release = true;
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get().json, R"("later")");

    std::promise<Answer> refused;
    // The required key is missing, so this checks that a decoding error also arrives through the
    // responder and not as a failure of the call itself.
    Invoke bad = h.make("cmd_under_test", json::Value::Object{});
    bad.responder = Responder([&](Answer a) { refused.set_value(std::move(a)); });
    kSlow.call(bad);
    std::future<Answer> g = refused.get_future();
    ASSERT_EQ(g.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(g.get().json,
              R"("invalid args `text` for command `cmd_under_test`: command cmd_under_test missing required key text")");
}

// The calls of a line as they start and end: the first waits (boundedly) for another to start.
struct LineLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> steps;
    // It takes the mutex itself, so a caller must not be holding it.
    void note(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
        changed.notify_all();
    }
};
LineLog line_log;
// Handlers take the line as a template argument, so it has to be a global; both line tests share
// it.
detail::InvokeLine test_line;
int lined(int n) {
    line_log.note("start " + std::to_string(n));
    // Call 0 gives a later call up to one second to start. On a working line none does, the wait
    // runs out and "end 0" follows "start 0". If calls overlapped, "start 1" would land between
    // them and the comparison would fail. The inner scope releases the lock before note takes it
    // again.
    if (n == 0) {
        std::unique_lock lock(line_log.mutex);
        line_log.changed.wait_for(lock, std::chrono::seconds(1), [] { return line_log.steps.size() > 1; });
    }
    line_log.note("end " + std::to_string(n));
    return n;
}

// Typing calls type in the order they were sent: each starts once the one before has ended.
TEST(AsynchronousCommands, CallsOfALineRunOneAtATimeInOrder) {
    InvokeHarness h;
    constexpr Handler kLined = spawn_in_line<test_line, &lined, Arg<int, "n">>;
    std::vector<std::future<Answer>> answers;
    for (int n = 0; n < 4; ++n) {
        // The promise has to outlive this pass of the loop, so the responder shares ownership of
        // it.
        auto promise = std::make_shared<std::promise<Answer>>();
        answers.push_back(promise->get_future());
        Invoke inv = h.make("cmd_under_test", json::parse(fmt::format(R"({{"n":{}}})", n)).value());
        inv.responder = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
        kLined.call(inv);
    }
    for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(answers[n].wait_for(std::chrono::seconds(10)), std::future_status::ready) << n;
        EXPECT_EQ(answers[n].get().json, std::to_string(n));
    }
    std::lock_guard lock(line_log.mutex);
    // The list is compared whole and the log is never cleared, so another test that runs lined
    // would need a log of its own.
    EXPECT_EQ(line_log.steps, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
}

// A line whose task cannot start refuses what it holds at once.
TEST(AsynchronousCommands, ALineWhoseTaskCannotStartRefusesAtOnce) {
    InvokeHarness h;
    // The starter throws the error std::thread gives when the system has no thread to spare, so
    // lined never runs and the log stays untouched.
    h.app.tasks().set_thread_starter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    constexpr Handler kLined = spawn_in_line<test_line, &lined, Arg<int, "n">>;
    std::promise<Answer> refused;
    Invoke inv = h.make("stalled_command", json::parse(R"({"n":7})").value());
    inv.responder = Responder([&](Answer a) { refused.set_value(std::move(a)); });
    kLined.call(inv);
    std::future<Answer> f = refused.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The refusal names the command and leaves out the text of the system error.
    EXPECT_EQ(f.get().json, R"("Command stalled_command failed unexpectedly.")");
}

}  // namespace
}  // namespace vestral::dispatch
