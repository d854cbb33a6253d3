#include "records/system_text_history_records.h"

#include "common/file_io.h"
#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(SystemTextHistoryDocument, StoredFilesReadOrAreReportedDamaged) {
    auto canonical = system_text_history_from_bytes(fixture("system_text_history", "system-text-history.v1.json"));
    ASSERT_TRUE(canonical) << canonical.error().to_string();
    ASSERT_EQ(canonical->records.size(), 2u);
    EXPECT_EQ(canonical->records[0].source_name, "Meeting \"Q3\"");
    EXPECT_EQ(canonical->records[0].text, "Hello\nworld");
    EXPECT_EQ(canonical->records[1],
              (SystemTextHistoryRecord{"sys-0002", 1, "apple-speech", 1700000005000, "Dictation", "zh-CN", "你好"}));
    // The document's own indented form is written back byte for byte.
    EXPECT_EQ(json::to_text(*canonical, json::Style::Pretty), fixture("system_text_history", "system-text-history.v1.json"));

    // Unknown keys, at the top and in a record, are skipped; records may be positional.
    auto extra = system_text_history_from_bytes(fixture("system_text_history", "system-text-history-extra-keys.json"));
    ASSERT_TRUE(extra) << extra.error().to_string();
    EXPECT_EQ(*extra, *canonical);

    const struct {
        const char* file;
        const char* error;
    } damaged[] = {
        {"system-text-history-missing-language.json", "missing field `language` at line 11 column 5"},
        {"system-text-history-truncated.json", "EOF while parsing a string at line 7 column 24"},
    };
    for (const auto& row : damaged) {
        auto got = system_text_history_from_bytes(fixture("system_text_history", row.file));
        ASSERT_FALSE(got) << row.file;
        EXPECT_EQ(got.error().to_string(), row.error) << row.file;
    }
}

TEST(SystemTextHistoryDocument, KeysAndValueKinds) {
    const std::string record = R"({"id":"a","revision":1,"model":"m","createdAtMs":2,"sourceName":"s","language":"l","text":"t"})";
    check_texts<system_text_history::StoreDocument>({
        {R"({"version":1,"records":[]})", R"({"version":1,"records":[]})"},
        {R"({"version":1,"records":[)" + record + "]}", R"({"version":1,"records":[)" + record + "]}"},
        {R"({"version":4294967296,"records":[]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":-1,"records":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":1})", "missing field `records` at line 1 column 13"},
        {R"({"records":[]})", "missing field `version` at line 1 column 14"},
        {R"({"version":1,"records":null})", "invalid type: null, expected a sequence at line 1 column 27"},
        {R"({"version":1,"records":[],"version":1})", "duplicate field `version` at line 1 column 35"},
        {R"({"version":1,"records":[{"id":"a","revision":"1"}]})",
         "invalid type: string \"1\", expected u64 at line 1 column 48"},
        {R"([1,[["a",1,"m",2,"s","l"]]])",
         "invalid length 6, expected struct SystemTextHistoryRecord with 7 elements at line 1 column 25"},
        {R"([1])", "invalid length 1, expected struct StoreDocument with 2 elements at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    });
}

}  // namespace
}  // namespace vestral::desktop
