#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/history_search.h"
#include "history/history_store.h"
#include "test_support.h"

namespace vestral::history {
namespace {

using vestral::testing::TempDir;

// Each search finds its number of entries, all on the first page.
void expect_hits(const TempDir& dir, std::span<const std::pair<const char*, std::uint64_t>> cases) {
    for (const auto& [search, hits] : cases) {
        SCOPED_TRACE(search);
        auto page = list_history_entries(dir.path(), {.search = search});
        ASSERT_TRUE(page.has_value()) << page.error().text;
        EXPECT_EQ(page->total, hits);
        EXPECT_EQ(page->data.size(), hits);
    }
}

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
        {"quick*", std::nullopt, {}},
        {"search_text:quick", std::nullopt, {}},
        {"NEAR(quick brown)", std::nullopt, {}},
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

// A search longer than the part of it the index looks up still matches only as a whole, in any
// case, and its operators stay text.
TEST(HistorySearch, ALongSearchMatchesAsAWhole) {
    TempDir dir;
    const char* stored[] = {
        "the quick brown fox jumps over the lazy dog and runs away",
        "the quick brown fox jumps over the lazy cat",
        "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG AND RUNS",
    };
    for (const char* text : stored) ASSERT_TRUE(insert_history_entry(dir.path(), {.model = "tiny", .text = text}).has_value());
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"quick brown fox jumps over the lazy", 3},
        {"quick brown fox jumps over the lazy dog and", 2},
        {"quick brown fox jumps over the lazy cat", 1},
        {"brown fox jumps over the lazy dog and runs away", 1},
        {"quick brown fox jumps over the lazy dog and runs away fast", 0},
        {"\"quick brown fox jumps over the\" OR lazy", 0},
    };
    expect_hits(dir, cases);
}

// A search too short for the trigram index is matched without it; either way letters of any
// script match whatever their case, as they do in the other history's search.
TEST(HistorySearch, ShortAndLongSearchesFoldTheCaseOfEveryScript) {
    TempDir dir;
    for (const char* text : {"\xc3\x89lan vital", "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2 \xd0\xbc\xd0\xb8\xd1\x80"}) {
        ASSERT_TRUE(insert_history_entry(dir.path(), {.model = "tiny", .text = text}).has_value());
    }
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"\xc3\xa9", 1},                      // é finds É
        {"\xc3\xa9l", 1},                     // él
        {"\xc3\xa9la", 1},                    // éla, through the index
        {"\xd0\xbf\xd1\x80", 1},            // пр finds ПР
        {"\xd0\x9c\xd0\x98", 1},            // МИ finds ми
        {"\xd0\x9c\xd0\x98\xd0\xa0", 1},  // МИР
        {"\xc3\xa8", 0},                      // è is another letter
        {"LAN", 1},
        {"T", 2},                               // the model of both
        {"\xcc\x81", 0},                      // a lone combining accent
        {"\xff", 0},                           // a malformed byte
    };
    expect_hits(dir, cases);
}

// SQLite's index folds case by older Unicode tables than the rest of the search: letters whose
// case partner came later (Georgian capitals, Cherokee small letters) match the other case too.
TEST(HistorySearch, LettersWithALaterCasePartnerMatchEitherCase) {
    TempDir dir;
    for (const char* text : {"ᲗᲑᲘᲚᲘᲡᲘ ᲡᲐᲥᲐᲠᲗᲕᲔᲚᲝᲡ ᲓᲔᲓᲐᲥᲐᲚᲐᲥᲘᲐ ᲓᲐ ᲣᲓᲘᲓᲔᲡᲘ ᲥᲐᲚᲐᲥᲘ", "საქართველო", "ᏣᎳᎩ"}) {
        ASSERT_TRUE(insert_history_entry(dir.path(), {.model = "tiny", .text = text}).has_value());
    }
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"თბ", 1},                                          // too short for the index
        {"თბილისი", 1},                                     // small letters find capitals
        {"ᲡᲐᲥᲐᲠᲗᲕᲔᲚᲝ", 2},                                  // capitals find both
        {"საქართველოს დედაქალაქია და უდიდესი ქალაქი", 1},  // longer than the part looked up
        {"ꮳꮃꭹ", 1},                                        // Cherokee small letters
        {"ᲥᲐᲚᲐᲥᲘ ᲓᲐ", 0},
    };
    expect_hits(dir, cases);
}

// The old forms of Cyrillic letters (rounded ve, narrow o, yat with a tall stem...) fold to the
// letters they are forms of, as ICU folds them: a search of either finds both, through the
// index or without it, and a phrase longer than the part looked up.
TEST(HistorySearch, OldCyrillicLetterFormsMatchTheirModernLetters) {
    TempDir dir;
    for (const char* text : {"ᲀода и лᲇсъ", "вода", "добрᲂ пᲂжалᲂвать ᲀ нашъ гᲂрᲂдъ на берегу мᲂря", "ᲈмъ"}) {
        ASSERT_TRUE(insert_history_entry(dir.path(), {.model = "tiny", .text = text}).has_value());
    }
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"вода", 2},                                            // through the index
        {"ВОДА", 2},
        {"ᲀода", 2},                                            // the old form finds the modern letter
        {"во", 2},                                              // too short for the index
        {"ЛѢСЪ", 1},
        {"пожаловать", 1},
        {"добро пожаловать в нашъ городъ на берегу моря", 1},  // longer than the part looked up
        {"добро пожаловать в нашъ городъ на берегу поля", 0},
        {"ꙊМЪ", 1},
        {"вод\xe1\xb2", 0},                                    // a cut old form is no letter
    };
    expect_hits(dir, cases);
    auto entry = list_history_entries(dir.path(), {.search = "лѣсъ"});
    ASSERT_TRUE(entry.has_value() && entry->data.size() == 1);
    EXPECT_EQ(entry->data[0].preview, "ᲀода и лᲇсъ");  // the stored text keeps its letters
}

// SQLite's text matching stops at a NUL, so a search holding one would match every entry: it is
// refused, however short or long.
TEST(HistorySearch, ASearchHoldingANulIsRefusedRatherThanMatchingEverything) {
    TempDir dir;
    for (const char* text : {"the quick brown fox", "Zebra crossing"}) {
        ASSERT_TRUE(insert_history_entry(dir.path(), {.model = "tiny", .text = text, .kind = HistoryKind::File}).has_value());
    }
    for (const std::string& search : {std::string(1, '\0'), std::string("o\0", 2), std::string("fox\0quick", 9)}) {
        SCOPED_TRACE(search.size());
        auto page = list_history_entries(dir.path(), {.search = search});
        ASSERT_FALSE(page.has_value()) << page->total << " entries matched";
        EXPECT_EQ(page.error().kind, HistoryStoreError::Kind::InvalidField);
        EXPECT_EQ(page.error().text, "Invalid history record field 'search': the text holds a NUL character");
    }
}

// The trigram index stops at a NUL; the words after one in a transcript, stored or replaced,
// are still found, and the stored text keeps its NUL.
TEST(HistorySearch, WordsAfterANulInTheTextAreFound) {
    const std::string text("spoken words\0hidden tail", 24);
    struct Case {
        const char* name;
        bool replaced;  // stored first without the NUL, then replaced with it
    } cases[] = {{"stored", false}, {"replaced", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto stored = insert_history_entry(dir.path(), {.model = "tiny", .text = c.replaced ? "plain" : text});
        ASSERT_TRUE(stored.has_value()) << stored.error().text;
        if (c.replaced) {
            auto r = replace_history_entry(dir.path(), stored->id, stored->revision, {.text = text});
            ASSERT_TRUE(r.has_value()) << r.error().text;
        }
        for (const char* search : {"hidden tail", "TAIL", "ta", "spoken"}) {
            SCOPED_TRACE(search);
            auto page = list_history_entries(dir.path(), {.search = search});
            ASSERT_TRUE(page.has_value()) << page.error().text;
            EXPECT_EQ(page->total, 1u);
        }
        auto read = get_history_entry(dir.path(), stored->id);
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->text, text);
    }
}

// A write from another connection, landed as the second read of a listing begins. SQLite hands
// every new connection to an auto extension, which traces its statements; the listing's reads
// are the statements over `history_entries e`.
struct WriterBetweenReads {
    static inline std::function<void()> write;
    static inline int reads = 0;

    static int on_statement(unsigned, void*, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (!write || sql == nullptr || std::string_view(sql).find("FROM history_entries e") == std::string_view::npos) return 0;
        if (++reads == 2) std::exchange(write, nullptr)();
        return 0;
    }
    static int on_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
        return SQLITE_OK;
    }

    explicit WriterBetweenReads(std::function<void()> w) {
        write = std::move(w);
        reads = 0;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_connection));
    }
    ~WriterBetweenReads() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_connection));
        write = nullptr;
    }
};

TEST(HistorySearch, TotalAndPageComeFromOneSnapshotWhileAWriterLandsBetweenThem) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> write;
        std::uint64_t after;  // entries once the write has landed
    } cases[] = {
        {"insert", [](const std::filesystem::path& dir) { ASSERT_TRUE(insert_history_entry(dir, {.model = "tiny", .text = "late"}).has_value()); }, 4},
        {"prune", [](const std::filesystem::path& dir) { ASSERT_EQ(prune_history_keep_newest(dir, 1).value_or(0), 2u); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* text : {"one", "two", "three"}) {
            ASSERT_TRUE(insert_history_entry(dir.path(), {.model = "tiny", .text = text}).has_value());
        }
        bool landed = false;
        std::optional<HistoryPage> page;
        {
            WriterBetweenReads writer([&] {
                c.write(dir.path());
                landed = true;
            });
            auto listed = list_history_entries(dir.path(), {});
            ASSERT_TRUE(listed.has_value()) << listed.error().text;
            page = std::move(*listed);
        }
        ASSERT_TRUE(landed);
        EXPECT_EQ(page->total, 3u);
        EXPECT_EQ(page->data.size(), 3u);
        auto later = list_history_entries(dir.path(), {});
        ASSERT_TRUE(later.has_value());
        EXPECT_EQ(later->total, c.after);
        EXPECT_EQ(later->data.size(), c.after);
    }
}

}  // namespace
}  // namespace vestral::history
