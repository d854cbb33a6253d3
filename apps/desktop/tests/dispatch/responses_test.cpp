#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "dispatch/command.h"
#include "invoke_harness.h"

namespace vestral::dispatch {
namespace {

using testing::InvokeHarness;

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
std::expected<std::optional<std::map<std::string, std::string>>, std::string> absent_map() { return std::nullopt; }
std::optional<std::string> some_text() { return "exit"; }
std::uint64_t a_count() { return 0; }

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
    r.reject_json("\"late\"");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.answered());
}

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
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release = true;
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get().json, R"("later")");

    std::promise<Answer> refused;
    Invoke bad = h.make("cmd_under_test", json::Value::Object{});
    bad.responder = Responder([&](Answer a) { refused.set_value(std::move(a)); });
    kSlow.call(bad);
    std::future<Answer> g = refused.get_future();
    ASSERT_EQ(g.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(g.get().json,
              R"("invalid args `text` for command `cmd_under_test`: command cmd_under_test missing required key text")");
}

}  // namespace
}  // namespace vestral::dispatch
