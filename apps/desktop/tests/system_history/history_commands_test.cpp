// The system text history commands through the dispatcher, against a temporary home.
#include <gtest/gtest.h>

#include <string>

#include "../dispatch/invoke_harness.h"
#include "system_text_history/history_store.h"
#include "test_support.h"

namespace vestral::system_text_history {
namespace {

// Sends each command as the dispatcher would receive it and reduces the reply to one string, so a
// test can compare success, failure and JSON at once.
class SystemHistoryRows : public ::testing::Test {
protected:
    // Runs after all members are built, so VESTRAL_HOME already points at the temporary folder
    // when the store is registered.
    SystemHistoryRows() { h.app.states().manage<SystemTextHistoryStore>("store"); }

    // The prefix tells success from failure and the JSON follows unchanged, so an expected error
    // message carries its JSON quotes. The window defaults to "main", the one these commands
    // accept.
    std::string answer(const std::string& command, const std::string& args, std::optional<std::string> window = "main") {
        auto out = h.call(command, args, std::move(window));
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }
    // The arguments are pasted into the JSON without escaping, so they must not contain quotes,
    // backslashes or raw control characters.
    std::string create(const std::string& request_id, const std::string& text, const std::string& source = "a.wav") {
        return answer("system_text_history_create", R"({"request":{"requestId":")" + request_id + R"(","sourceName":")" + source +
                                                        R"(","language":"en-US","text":")" + text + R"("}})");
    }
    std::filesystem::path file() const { return home.path() / "system-text-history.v1.json"; }

    // The order matters: env reads the path of home, and h is destroyed first, while the folder
    // and the variable still exist.
    testing::TempDir home;
    testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    testing::InvokeHarness h;
};

TEST_F(SystemHistoryRows, CreateIsIdempotentGetFindsAndListPagesNewestFirst) {
    EXPECT_EQ(answer("system_text_history_list", R"({"request":{}})"), R"(ok {"entries":[],"total":0})");
    EXPECT_EQ(answer("system_text_history_get", R"({"id":"apple-file-r1"})"), R"(err "System transcription history entry was not found.")");
    // The record's id is "apple-file-" followed by the request id, so "r1" is later fetched as
    // "apple-file-r1".
    const std::string first = create("r1", "  they said hello there ");
    ASSERT_TRUE(first.starts_with(R"(ok {"id":"apple-file-r1","revision":1,"model":"Apple Speech","createdAtMs":)")) << first;
    // A repeated request returns the stored record, including its original createdAtMs, which is
    // why the two strings match exactly. The same id with other text is refused and not
    // overwritten.
    EXPECT_EQ(create("r1", "  they said hello there "), first);
    EXPECT_EQ(create("r1", "other"), R"(err "The system transcription history id already belongs to another result.")");
    EXPECT_EQ(answer("system_text_history_get", R"({"id":"apple-file-r1"})"), first);
    ASSERT_TRUE(create("r2", "second").starts_with("ok "));

    // The file holds the two records, pretty-printed, oldest first.
    const std::string stored = testing::read_bytes(file());
    EXPECT_TRUE(stored.starts_with("{\n  \"version\": 1,\n  \"records\": [\n    {\n      \"id\": \"apple-file-r1\",")) << stored;
    EXPECT_NE(stored.find("\"apple-file-r2\""), std::string::npos);
    EXPECT_EQ(stored.back(), '}');

    // The search text is trimmed and compared without regard to case, so "  HeLLo " finds "hello".
    // A null limit is accepted like an absent one. The preview comes back without the outer spaces
    // of the text.
    const std::string page = answer("system_text_history_list", R"({"request":{"search":"  HeLLo ","limit":null}})");
    EXPECT_TRUE(page.starts_with(R"(ok {"entries":[{"id":"apple-file-r1",)")) << page;
    EXPECT_TRUE(page.ends_with(R"("sourceName":"a.wav","language":"en-US","preview":"they said hello there"}],"total":1})")) << page;
    // Everything holds "speech" once the model is lower-cased; r2 is as new or newer, and wins ties by id.
    const std::string all = answer("system_text_history_list", R"({"request":{"search":" SPEECH ","limit":1,"offset":0}})");
    EXPECT_TRUE(all.starts_with(R"(ok {"entries":[{"id":"apple-file-r2",)")) << all;
    // The total counts all matches, not the entries on the page: with limit 1 it is still 2.
    EXPECT_TRUE(all.ends_with(R"("total":2})")) << all;
    // Ids are not searched: "file-r" occurs in both ids and matches nothing.
    EXPECT_EQ(answer("system_text_history_list", R"({"request":{"search":"file-r"}})"), R"(ok {"entries":[],"total":0})");
    // 5000 is the largest offset accepted. Past the end it gives an empty page with the full
    // total, not an error.
    EXPECT_EQ(answer("system_text_history_list", R"({"request":{"offset":5000}})"), R"(ok {"entries":[],"total":2})");
}

TEST_F(SystemHistoryRows, RefusesBadRequests) {
    // One byte more than the limit of 1,048,576; the last create in this test shows that exactly
    // the limit is accepted.
    const std::string too_long_text(1'048'577, 'x');
    struct Case {
        std::string command, args, error;
    };
    // Most cases sit just outside a bound: an id with nothing after its prefix, a request id of
    // 129 characters, limits 0 and 101, offset 5001, a search of 1025 characters. The others hold
    // a character that is not allowed, or text that is blank once trimmed.
    const Case cases[] = {
        {"system_text_history_get", R"({"id":"apple-file-"})", "The system transcription history id is invalid."},
        {"system_text_history_get", R"({"id":"apple-file-a.b"})", "The system transcription history id is invalid."},
        {"system_text_history_create", R"({"request":{"requestId":")" + std::string(129, 'a') + R"(","sourceName":"s","language":"en","text":"t"}})",
         "The system transcription history id is invalid."},
        {"system_text_history_create", R"({"request":{"requestId":"a b","sourceName":"s","language":"en","text":"t"}})",
         "The system transcription history id is invalid."},
        {"system_text_history_create", R"({"request":{"requestId":"a","sourceName":"s","language":"en","text":" \n "}})",
         "The transcript is empty or too large."},
        {"system_text_history_create", R"({"request":{"requestId":"a","sourceName":"s","language":"en","text":")" + too_long_text + R"("}})",
         "The transcript is empty or too large."},
        {"system_text_history_create", R"({"request":{"requestId":"a","sourceName":"s","language":"","text":"t"}})",
         "The language is empty or too large."},
        {"system_text_history_list", R"({"request":{"limit":0}})", "System transcription history list limit must be between 1 and 100."},
        {"system_text_history_list", R"({"request":{"limit":101}})", "System transcription history list limit must be between 1 and 100."},
        {"system_text_history_list", R"({"request":{"offset":5001}})", "System transcription history list offset is too large."},
        {"system_text_history_list", R"({"request":{"search":")" + std::string(1025, 's') + R"("}})",
         "System transcription history search is too large or invalid."},
        {"system_text_history_list", R"({"request":{"search":"a\u0000"}})", "System transcription history search is too large or invalid."},
    };
    // The arguments are cut to 80 characters in the failure message, as one case is over a
    // megabyte long.
    for (const Case& c : cases) EXPECT_EQ(answer(c.command, c.args), "err \"" + c.error + "\"") << c.args.substr(0, 80);
    // The bounds themselves are accepted: limit 100 together with a search of 1024 characters.
    EXPECT_EQ(answer("system_text_history_list", R"({"request":{"limit":100,"search":")" + std::string(1024, 's') + R"("}})"),
              R"(ok {"entries":[],"total":0})");
    // The request is valid, so the window label alone causes this refusal.
    EXPECT_EQ(answer("system_text_history_list", R"({"request":{}})", "live-overlay"),
              R"(err "System transcription history is only available in the main window.")");
    EXPECT_EQ(create("exactly", std::string(1'048'576, 'x')).substr(0, 3), "ok ");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "never"));
}

// A file the store cannot take as it is: every command reports it and none rewrites it.
TEST_F(SystemHistoryRows, DamagedOrInvalidFilesAreReportedAndLeftAlone) {
    // A valid record; the last two cases each spoil one field of it. Both replaced strings are 12
    // characters long, which is the count passed to replace.
    const std::string record = R"({"id":"apple-file-a","revision":1,"model":"Apple Speech","createdAtMs":5,"sourceName":"s","language":"en","text":"t"})";
    struct Case {
        std::string bytes, error;
    };
    // Trailing text and a missing "records" key both count as damage, while version 2 is read and
    // then refused with its own message. A bad id gives the general id error, which does not
    // mention overwriting, but the file must stay untouched there too.
    const Case cases[] = {
        {R"({"version":1,"records":[]} x)", "System transcription history is damaged; it was not overwritten."},
        {R"({"version":1})", "System transcription history is damaged; it was not overwritten."},
        {R"({"version":2,"records":[]})", "System transcription history version or record count is invalid; it was not overwritten."},
        {R"({"version":1,"records":[)" + std::string(record).replace(record.find("Apple Speech"), 12, "Whisper") + "]}",
         "System transcription history contains an invalid record; it was not overwritten."},
        {R"({"version":1,"records":[)" + std::string(record).replace(record.find("apple-file-a"), 12, "apple-file-.") + "]}",
         "The system transcription history id is invalid."},
    };
    for (const Case& c : cases) {
        testing::write_bytes(file(), c.bytes);
        // A create comes first because it is the command that would write; the byte comparison
        // below then shows that it did not.
        EXPECT_EQ(create("new", "text"), "err \"" + c.error + "\"") << c.bytes;
        EXPECT_EQ(answer("system_text_history_list", R"({"request":{}})"), "err \"" + c.error + "\"");
        EXPECT_EQ(testing::read_bytes(file()), c.bytes);
    }
    // Grows the file to 67,108,865 bytes. It still begins with the invalid record of the last
    // case, yet the answer is "too large", so the size is checked before the content.
    std::filesystem::resize_file(file(), (64u << 20) + 1);  // sparse: the size alone decides
    EXPECT_EQ(answer("system_text_history_get", R"({"id":"apple-file-a"})"),
              R"(err "System transcription history is too large; it was not overwritten.")");
}

TEST_F(SystemHistoryRows, TheStoreIsFullAtFiveThousandButRetriesStillAnswer) {
    StoreDocument document{1, {}};
    for (int i = 0; i < 5000; ++i) {
        // Records are saved straight to the file, which avoids 5000 commands. The times run from
        // 1000 to 5999, so the last record, "4999", has the createdAtMs expected below.
        document.records.push_back({"apple-file-" + std::to_string(i), 1, "Apple Speech", 1000u + i, "s", "en", "t"});
    }
    ASSERT_TRUE(save_system_text_history(home.path(), document));
    EXPECT_EQ(create("next", "t"), R"(err "System transcription history is full. Delete older history before retrying.")");
    // Matches record 4999 in all its fields, so it is a retry and not a new entry. The lookup of
    // an existing id must therefore come before the check for a full store.
    EXPECT_EQ(answer("system_text_history_create", R"({"request":{"requestId":"4999","sourceName":"s","language":"en","text":"t"}})"),
              R"(ok {"id":"apple-file-4999","revision":1,"model":"Apple Speech","createdAtMs":5999,"sourceName":"s","language":"en","text":"t"})");
}

}  // namespace
}  // namespace vestral::system_text_history
