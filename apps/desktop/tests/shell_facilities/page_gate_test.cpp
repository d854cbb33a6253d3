#include <gtest/gtest.h>

#include "facility_harness.h"
#include "heap_meter.h"
#include "shell/webview/page_gate.h"

namespace vestral::testing {
namespace {

TEST(PagePolicy, OnlyTheApplicationsOwnPagesAreShown) {
    struct Case {
        const char* uri;
        bool navigation;
    };
    const Case cases[] = {
        {"vestral-app://localhost/", true},
        {"vestral-app://localhost/index.html", true},
        {"vestral-app://localhost/overlay.html#live", true},
        {"vestral-app://localhost", false},
        {"vestral-app://localhost.example.com/index.html", false},
        {"vestral-app://localhost@example.com/index.html", false},
        {"vestral-app://localhost:8080/index.html", false},
        {"vestral-app://other/index.html", false},
        {"VESTRAL-APP://localhost/index.html", false},
        {"https://example.com/", false},
        {"http://127.0.0.1:7070/", false},
        {"file:///home/user/page.html", false},
        {"data:text/html,<script>1</script>", false},
        {"javascript:alert(1)", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(platform::page_request_allowed(platform::PageRequest::Navigation, c.uri), c.navigation);
        EXPECT_FALSE(platform::page_request_allowed(platform::PageRequest::NewWindow, c.uri));
    }
}

// A call from the main window's page, answered into `answer`.
dispatch::Invoke main_window_call(FacilityHarness& h, std::optional<dispatch::Answer>& answer) {
    dispatch::Invoke inv;
    inv.window_label = "main";
    inv.app = &h.app;
    inv.responder = dispatch::Responder([&answer](dispatch::Answer a) { answer = std::move(a); });
    return inv;
}

// The page's message naming `command` with no arguments.
std::string message(const char* command) {
    return std::string(R"({"cmd":")") + command + R"(","payload":{}})";
}

// Sends `text` from the page at `page` and answers the refusal it got; the dispatcher must never
// see it.
std::optional<dispatch::Answer> refused_before_dispatch(FacilityHarness& h, const std::string& text, const char* page) {
    std::optional<dispatch::Answer> answer;
    int reached = 0;
    platform::route_page_message(text, main_window_call(h, answer), page, *h.facilities, [&](dispatch::Invoke&&) {
        ++reached;
        return true;
    });
    EXPECT_EQ(reached, 0);
    EXPECT_TRUE(answer && !answer->ok);
    return answer;
}

// Every command, the shell's own facilities and the application's alike, from a page that is not
// the application's: refused, and the dispatcher never sees it.
TEST(PageGate, RefusesEveryCommandFromAForeignPage) {
    FacilityHarness h;
    for (const char* page : {"https://example.com/", "file:///tmp/x.html", "", "vestral-app://localhost.evil/"}) {
        for (const char* command : {"daemon_set_models_dir", "desktop_log", "plugin:window|is_maximized", "no_such"}) {
            SCOPED_TRACE(std::string(page) + " " + command);
            auto answer = refused_before_dispatch(h, message(command), page);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->json, json::write(json::Value(std::string("Command ") + command + " not allowed by ACL")));
        }
    }
    EXPECT_TRUE(h.windows->steps.empty());
}

TEST(PageGate, TheApplicationsPagesReachFacilitiesAndCommands) {
    FacilityHarness h;
    std::vector<std::string> reached;
    auto send = [&](const char* command) {
        std::optional<dispatch::Answer> answer;
        platform::route_page_message(message(command), main_window_call(h, answer), "vestral-app://localhost/index.html",
                                     *h.facilities, [&](dispatch::Invoke&& taken) {
                                         reached.push_back(taken.command);
                                         return taken.command != "no_such";
                                     });
        return answer;
    };
    EXPECT_FALSE(send("desktop_log").has_value());  // taken by the dispatcher, which answers later
    send("plugin:window|is_maximized");               // the facility's, never the dispatcher's
    auto unknown = send("no_such");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->json, json::write(json::Value(std::string("Command no_such not found"))));
    EXPECT_EQ(reached, (std::vector<std::string>{"desktop_log", "no_such"}));
}

// A message that is no object with a command name, among them JSON the reader refuses (a lone
// surrogate escape from a page string), is refused as malformed and reaches no command; a
// surrogate pair goes through as its character.
TEST(PageGate, AMalformedMessageIsRefusedAsSuch) {
    FacilityHarness h;
    const char* const malformed[] = {
        R"({"cmd":"desktop_log","payload":{"message":"\ud800"}})",
        R"({"cmd":"desktop_log","payload":{)",
        R"(["desktop_log",{}])",
        R"({"payload":{}})",
        R"({"cmd":7,"payload":{}})",
        "",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        auto answer = refused_before_dispatch(h, text, "vestral-app://localhost/index.html");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->json, json::write(json::Value(std::string("Malformed command message"))));
    }
    std::string taken;
    std::optional<dispatch::Answer> answer;
    platform::route_page_message(R"({"cmd":"desktop_log","payload":{"message":"\ud83d\ude00"}})", main_window_call(h, answer),
                                 "vestral-app://localhost/index.html", *h.facilities, [&](dispatch::Invoke&& inv) {
                                     taken = json::write(std::get<json::Value>(inv.payload));
                                     return true;
                                 });
    EXPECT_FALSE(answer);
    EXPECT_EQ(taken, json::write(json::Value(json::Value::Object{{"message", json::Value(std::string("\xF0\x9F\x98\x80"))}})));
}

// A page's message past the bound is refused before its text is read into values; one at the
// bound is read as any other.
TEST(PageGate, AMessagePastTheBoundIsRefusedUnread) {
    FacilityHarness h;
    const std::string head = R"({"cmd":"desktop_log","payload":{"message":")";
    const std::string tail = R"("}})";
    const auto sized = [&](std::size_t total) { return head + std::string(total - head.size() - tail.size(), 'x') + tail; };
    for (const char* page : {"vestral-app://localhost/index.html", "https://example.com/"}) {
        SCOPED_TRACE(page);
        auto answer = refused_before_dispatch(h, sized(platform::kMaxPageMessageBytes + 1), page);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->json, json::write(json::Value(std::string(platform::kPageMessageTooLargeText))));
    }
    std::size_t taken = 0;
    std::optional<dispatch::Answer> answer;
    platform::route_page_message(sized(platform::kMaxPageMessageBytes), main_window_call(h, answer), "vestral-app://localhost/index.html",
                                 *h.facilities, [&](dispatch::Invoke&& inv) {
                                     const json::Value* text = std::get<json::Value>(inv.payload).find("message");
                                     taken = text && text->as_string() ? text->as_string()->size() : 0;
                                     return true;
                                 });
    EXPECT_FALSE(answer);
    EXPECT_EQ(taken, platform::kMaxPageMessageBytes - head.size() - tail.size());
}

// The message {"cmd":"desktop_log","payload":{"data":[…]}} with `numbers` numbers in its array,
// the byte numbers 0 to 255 in turn: 7 values besides them.
std::string numbers_message(std::size_t numbers) {
    std::string text = R"({"cmd":"desktop_log","payload":{"data":[)";
    for (std::size_t i = 0; i < numbers; ++i) {
        if (i != 0) text += ',';
        text += std::to_string(i % 256);
    }
    return text + "]}}";
}

// A message within the text bound holding more values than a page may have read is refused as
// too large, from any page, before its values are built.
TEST(PageGate, AMessagePastTheValueBoundIsRefusedUnbuilt) {
    FacilityHarness h;
    const std::string text = numbers_message(platform::kMaxPageMessageValues - 7 + 1);
    ASSERT_LE(text.size(), platform::kMaxPageMessageBytes);
    for (const char* page : {"vestral-app://localhost/index.html", "https://example.com/"}) {
        SCOPED_TRACE(page);
        const std::size_t before = live_heap_bytes;
        peak_heap_bytes = before;
        auto answer = refused_before_dispatch(h, text, page);
        // Its tree would take some fifty bytes a value.
        EXPECT_LT(peak_heap_bytes - before, std::size_t{1} << 20);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->json, json::write(json::Value(std::string(platform::kPageMessageTooLargeText))));
    }
}

// The largest message the front end sends, the fetch that uploads a 90 s Voice ID clip of 16 kHz
// 16-bit samples with its byte numbers in an array (the WAV's 2,880,044 bytes and a form's
// framing), is read whole.
TEST(PageGate, TheLargestRealMessageIsRead) {
    FacilityHarness h;
    constexpr std::size_t body_bytes = 2'880'044 + 1'024;
    std::size_t taken = 0;
    std::optional<dispatch::Answer> answer;
    platform::route_page_message(numbers_message(body_bytes), main_window_call(h, answer), "vestral-app://localhost/index.html",
                                 *h.facilities, [&](dispatch::Invoke&& inv) {
                                     const json::Value* data = std::get<json::Value>(inv.payload).find("data");
                                     taken = data && data->as_array() ? data->as_array()->size() : 0;
                                     return true;
                                 });
    EXPECT_FALSE(answer);
    EXPECT_EQ(taken, body_bytes);
}

}  // namespace
}  // namespace vestral::testing
