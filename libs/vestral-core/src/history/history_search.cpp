#include "history/history_search.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/unicode_trim.h"
#include "history/history_open.h"
#include "history/history_order.h"
#include "history/history_transaction.h"

namespace vestral::history {

namespace {

bool starts_scalar(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_scalar));
}

// A phrase reads the index once per trigram, so a long one would cost its length times the
// store: the index finds the entries holding the search's start, the whole is compared on those.
constexpr std::size_t kPhraseScalars = 32;

// The first `count` scalar values of `text`.
std::string_view leading_scalars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (starts_scalar(text[i]) && seen++ == count) return text.substr(0, i);
    }
    return text;
}

// An FTS5 string: the whole text is one phrase, so operators typed by the user stay text.
std::string fts5_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// SQLite's trigram index folds case by tables that stop at Unicode 6.1, where ICU folds by its
// own: a letter with a case partner added since (Georgian capitals, Cherokee small letters) is
// indexed in its own case only. A search holding such a letter, or a letter that maps to one,
// is compared outright. (The old forms of Cyrillic letters are none of their letters' mappings:
// the index holds them as those letters, so a search of the modern ones keeps the index.)
bool index_folds_as_search(std::string_view text) {
    constexpr UVersionInfo kIndexUnicode = {6, 1, 0, 0};
    auto later = [&](UChar32 c) {
        UVersionInfo age;
        u_charAge(c, age);
        return std::memcmp(age, kIndexUnicode, sizeof age) > 0;
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < size;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEMAPPED)) continue;
        for (UChar32 mapped : {c, u_toupper(c), u_tolower(c), u_totitle(c), u_foldCase(c, U_FOLD_CASE_DEFAULT)}) {
            if (later(mapped)) return false;
        }
    }
    return true;
}

// Simple case folding one code point at a time; malformed bytes read as U+FFFD.
std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < size;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        c = u_foldCase(c < 0 ? 0xFFFD : c, U_FOLD_CASE_DEFAULT);
        std::uint8_t unit[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(unit, length, c);
        out.append(reinterpret_cast<const char*>(unit), static_cast<std::size_t>(length));
    }
    return out;
}

// folded_contains(text, search): SQLite's LIKE folds ASCII letters only, so a short search
// would match case-blind in English and case-exact elsewhere.
void folded_contains(sqlite3_context* context, int, sqlite3_value** args) {
    const std::string search = fold_case(sqlite_value_text(args[1]));
    const std::string text = fold_case(sqlite_value_text(args[0]));
    // glibc's memmem is linear in the text whatever the search; std::string::find can take the
    // text's length times the search's (a run of one letter against a long search).
    sqlite3_result_int(context, ::memmem(text.data(), text.size(), search.data(), search.size()) != nullptr);
}

std::int64_t as_sql_integer(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// The entries `where` matches; the statement is finished on return.
HistoryResult<std::uint64_t> count_matching(SqliteDb& db, std::string_view where, const auto& bind) {
    auto count = db.prepare(fmt::format("SELECT COUNT(*) FROM history_entries e WHERE {}", where));
    if (!count) return std::unexpected(HistoryStoreError::query(count.error().message));
    bind(*count);
    if (auto row = count->step(); !row) return std::unexpected(HistoryStoreError::query(row.error().message));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count->column_i64(0), 0));
}

}  // namespace

HistoryResult<HistoryPage> list_history_entries(const std::filesystem::path& store_dir, const HistoryQuery& query) {
    // SQLite's matching ends the text at a NUL: such a search would match every entry.
    if (query.search && query.search->find('\0') != std::string::npos) {
        return std::unexpected(HistoryStoreError::invalid_field("search", "the text holds a NUL character"));
    }
    // The count and the page come from one snapshot, so a write landing between them cannot
    // make the total disagree with the page. Nothing is written: the end is a rollback.
    auto tx = Transaction::read(store_dir);
    if (!tx) return std::unexpected(std::move(tx.error()));
    SqliteDb& db = tx->db();
    if (auto defined = db.define_function("folded_contains", 2, &folded_contains); !defined) {
        return std::unexpected(HistoryStoreError::query(defined.error().message));
    }

    auto indexed = has_search_index(db);
    if (!indexed) return std::unexpected(HistoryStoreError::query(indexed.error().message));

    // ?1 kind or NULL, ?2 search term or NULL, ?3 the search where it is compared outright or NULL.
    std::string_view search;
    if (query.search) search = trim_unicode_whitespace(*query.search);
    const std::size_t scalars = scalar_count(search);
    const std::string_view looked_up = leading_scalars(search, kPhraseScalars);
    const bool trigram = *indexed && scalars >= 3 && index_folds_as_search(looked_up);
    const bool outright = !trigram || scalars > kPhraseScalars;
    const std::string_view search_filter =
        trigram ? "e.id IN (SELECT id FROM history_entries_fts WHERE history_entries_fts MATCH ?2 "
                  "AND (?3 IS NULL OR folded_contains(search_text, ?3)))"
                : "e.id IN (SELECT id FROM history_entries_fts WHERE folded_contains(search_text, ?3))";
    const std::string where = fmt::format("(?1 IS NULL OR e.kind = ?1) AND (?2 IS NULL OR {})", search_filter);
    auto bind = [&](SqliteStatement& st) {
        st.bind(1, query.kind ? std::optional(history_kind_name(*query.kind)) : std::nullopt);
        if (search.empty()) {
            st.bind(2, std::nullopt).bind(3, std::nullopt);
            return;
        }
        st.bind(2, trigram ? fts5_string(looked_up) : std::string(search));
        st.bind(3, outright ? std::optional(search) : std::nullopt);
    };

    HistoryPage page;
    auto total = count_matching(db, where, bind);
    if (!total) return std::unexpected(std::move(total.error()));
    page.total = *total;

    auto list = db.prepare(fmt::format(
        "SELECT {} FROM history_entries e WHERE {} ORDER BY {} LIMIT ?4 OFFSET ?5", kEntryColumns, where, kNewestFirst));
    if (!list) return std::unexpected(HistoryStoreError::query(list.error().message));
    bind(*list);
    list->bind(4, as_sql_integer(query.limit)).bind(5, as_sql_integer(query.offset));
    for (;;) {
        auto row = list->step();
        if (!row) return std::unexpected(HistoryStoreError::query(row.error().message));
        if (!*row) break;
        auto entry = row_to_entry(*list);
        if (!entry) return std::unexpected(entry.error());
        page.data.push_back(std::move(*entry));
    }
    return page;
}

}  // namespace vestral::history
