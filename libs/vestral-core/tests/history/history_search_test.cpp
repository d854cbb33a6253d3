#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/history_search.h"
#include "history/history_store.h"
#include "test_support.h"

namespace vestral::history {
namespace {

using vestral::testing::TempDir;

TEST(HistorySearch, TypedTextMatchesAsTextNeverAsQuerySyntax) {
    TempDir dir;
    struct Stored {
        const char* text;
        HistoryKind kind;
    } stored[] = {
        {"the quick brown fox", HistoryKind::File},
        {"100% sure_thing", HistoryKind::File},
        {"a \"quoted\" OR word", HistoryKind::Live},
        {"Zebra crossing", HistoryKind::Live},
    };
    std::vector<std::string> ids;
    for (const auto& s : stored) {
        auto r = insert_history_entry(dir.path(), {.model = "tiny", .text = s.text, .kind = s.kind});
        ASSERT_TRUE(r.has_value());
        ids.push_back(r->id);
    }
    struct Case {
        std::optional<std::string> search;
        std::optional<HistoryKind> kind;
        std::vector<std::size_t> hits;  // indexes into `stored`, newest first
    } cases[] = {
        {std::nullopt, std::nullopt, {3, 2, 1, 0}},
        {"   ", std::nullopt, {3, 2, 1, 0}},
        {"uick bro", std::nullopt, {0}},
        {"ZEBRA", std::nullopt, {3}},
        {"\"quoted\" OR", std::nullopt, {2}},
        {"OR", std::nullopt, {2}},
        {"%", std::nullopt, {1}},
        {"e_", std::nullopt, {1}},
        {"e%", std::nullopt, {}},
        {"e_t", std::nullopt, {1}},
        {"fox\" OR \"zebra", std::nullopt, {}},
        {"tiny", HistoryKind::Live, {3, 2}},
        {std::nullopt, HistoryKind::File, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search.value_or("<none>"));
        auto page = list_history_entries(dir.path(), {.search = c.search, .kind = c.kind});
        ASSERT_TRUE(page.has_value()) << page.error().text;
        std::vector<std::string> want;
        for (std::size_t i : c.hits) want.push_back(ids[i]);
        std::vector<std::string> got;
        for (const auto& e : page->data) got.push_back(e.id);
        EXPECT_EQ(got, want);
        EXPECT_EQ(page->total, want.size());
    }
    auto paged = list_history_entries(dir.path(), {.limit = 2, .offset = 1});
    ASSERT_TRUE(paged.has_value());
    EXPECT_EQ(paged->total, 4u);
    ASSERT_EQ(paged->data.size(), 2u);
    EXPECT_EQ(paged->data[0].id, ids[2]);
    EXPECT_EQ(paged->data[1].id, ids[1]);
}

}  // namespace
}  // namespace vestral::history
