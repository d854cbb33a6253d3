/*
 * Checks GPT-2 byte-level BPE from the bottom up: the byte-to-character table, the split of text
 * into pieces, special-token matching, and the merge of a piece's symbols. Small hand-made tables
 * make the expected ids easy to follow, while the golden test runs the built tokenizer over data
 * files. The last test compares the merge function with a slow rescan of the same rule on random
 * tables. In a merge table a line's position is its rank, so the order of the strings matters.
 */
#include "decoding/gpt2_bpe.h"

#include <gtest/gtest.h>

#include <random>

#include "bpe_fixture.h"
#include "decoding/bpe_pre_split.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "json/reader.h"

namespace vestral::decoding {
namespace {

std::string mapped(std::string_view bytes) {
    std::string out;
    gpt2_bytes_to_unicode(bytes, out);
    return out;
}

TEST(Gpt2ByteMap, PrintableBytesStayAndTheOthersMoveFromU0100) {
    EXPECT_EQ(mapped(" "), "\xC4\xA0");      // U+0120
    EXPECT_EQ(mapped("\n"), "\xC4\x8A");     // U+010A
    EXPECT_EQ(mapped("\xAD"), "\xC5\x83");   // U+0143
    EXPECT_EQ(mapped("A~"), "A~");
    EXPECT_EQ(mapped("\xA1"), "\xC2\xA1");   // U+00A1 maps to itself
    // Round trip over the 256 byte values. The counter is an int, so it can reach 256 and end the
    // loop.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(gpt2_unicode_to_bytes(mapped(all)), all);
    EXPECT_EQ(gpt2_unicode_to_bytes("\xC4\xA0"), " ");
    EXPECT_EQ(gpt2_unicode_to_bytes("\xC4\x81"), "\x01");
    EXPECT_EQ(gpt2_unicode_to_bytes("\xE4\xBD\xA0"), "?");  // CJK ideograph
    // The moved bytes fill U+0100 to U+0143: 33 up to the space, 0x7F, 33 from 0x80 to 0xA0, then
    // 0xAD, 68 in total. U+0144 is thus the first character past the table, and each unmapped
    // character becomes one '?'.
    EXPECT_EQ(gpt2_unicode_to_bytes(" \xC2\xAD\xC5\x84"), "???");  // raw space, U+00AD, U+0144
    // The literal is split because "\xFFa" would read the a as another hex digit.
    EXPECT_EQ(gpt2_unicode_to_bytes("\xFF" "a"), "?a");     // invalid UTF-8
}

TEST(BpePreSplit, PieceExamples) {
    using P = std::vector<std::string_view>;
    // A run of spaces gives its last one to a following word, so "hello  world" yields "hello", "
    // ", " world". A digit takes no space and stands alone, so " 5" is two pieces.
    const struct {
        std::string_view text;
        P pieces;
    } cases[] = {
        {"hello world", {"hello", " world"}},
        {"hello  world", {"hello", " ", " world"}},
        {"a  ", {"a", "  "}},
        {"\n\n  x", {"\n\n", " ", " x"}},
        {"hello!!\n\nworld", {"hello", "!!\n\n", "world"}},
        {" !?", {" !?"}},
        {" 5", {" ", "5"}},
        {"12.5", {"1", "2", ".", "5"}},
        {"2024", {"2", "0", "2", "4"}},
        {"don't", {"don", "'t"}},
        {"DON'T", {"DON", "'T"}},
        {"they'LL", {"they", "'LL"}},
        {"'x", {"'x"}},
        {"it'", {"it", "'"}},
        {"\tabc", {"\tabc"}},
        {"\t!x", {"\t", "!x"}},
        {"a \t\tb", {"a", " \t", "\tb"}},
        {"x\r\n \ty", {"x", "\r\n", " ", "\ty"}},
        {"\xE2\x85\xAB" "1", {"\xE2\x85\xAB", "1"}},  // U+216B is Alphabetic: a letter, not a number
        {"\xC2\xBD" "x", {"\xC2\xBD", "x"}},          // U+00BD is a number (No)
        {"a\xE2\x80\x99s", {"a", "\xE2\x80\x99s"}},   // U+2019 is no apostrophe
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(bpe_pre_split(c.text), c.pieces) << c.text;
}

// The texts at their ids; an id between them holds a text no test looks up.
TextTable tokens_at(std::initializer_list<std::pair<std::string_view, std::uint32_t>> entries) {
    // Grows the list only as far as the highest id so far, so entries may come in any order. With
    // a first entry at id 1, position 0 is filled with "#0".
    std::vector<std::string> texts;
    for (const auto& [text, id] : entries) {
        while (texts.size() <= id) texts.push_back("#" + std::to_string(texts.size()));
        texts[id] = text;
    }
    return TextTable::of(texts, "Test").value();
}

// A tiny table: every byte of "<|>ab" as itself plus a few specials, no merges.
struct SpecialsFixture {
    TextTable tokens = tokens_at({{"<", 1}, {"|", 2}, {">", 3}, {"a", 4}, {"b", 5}, {"<|b|>", 10}, {"<|a|>", 11}, {"<|a|>b|>", 12}});
    TextTable merges;
    std::vector<std::uint32_t> encode(std::string_view text) const {
        // A failed encode is recorded as a test failure and then returned as an empty list, so the
        // caller's comparison still runs.
        auto ids = gpt2_bpe_encode(text, tokens, merges, "Test");
        EXPECT_TRUE(ids) << (ids ? "" : ids.error().to_string());
        return ids.value_or(std::vector<std::uint32_t>{});
    }
};

TEST(Gpt2BpeEncode, SpecialTokens) {
    SpecialsFixture f;
    using Ids = std::vector<std::uint32_t>;
    EXPECT_EQ(f.encode("<|b|>"), Ids({10}));
    EXPECT_EQ(f.encode("<|a|><|b|>"), Ids({11, 10}));
    // The candidate from the first "<|" is no key, so its characters are encoded one by one until
    // the second "<|" starts a real match, id 10.
    EXPECT_EQ(f.encode("<|a<|b|>"), Ids({1, 2, 4, 10}));
    EXPECT_EQ(f.encode("<|ab|>"), Ids({1, 2, 4, 5, 2, 3}));  // not a key: ordinary text
    // Id 12 is exactly this text, yet the match closes at the first "|>": "<|a|>" gives 11, and
    // the rest gives 5, 2, 3.
    EXPECT_EQ(f.encode("<|a|>b|>"), Ids({11, 5, 2, 3}));  // a key holding "|>" before its end never matches
    EXPECT_EQ(f.encode("<|<|b|>"), Ids({1, 2, 10}));
    EXPECT_EQ(f.encode("a<|"), Ids({4, 1, 2}));
    EXPECT_EQ(f.encode(""), Ids{});
    // The second number is the offset just past the token, not its length: a start of 1 plus 5
    // bytes is 6.
    EXPECT_EQ(match_special_token_at("a<|b|>", 1, f.tokens), (std::pair<std::uint32_t, std::size_t>{10, 6}));
    EXPECT_FALSE(match_special_token_at("<|b", 0, f.tokens));
    EXPECT_FALSE(match_special_token_at("<", 0, f.tokens));
}

TEST(Gpt2BpeEncode, InvalidUtf8BytesStayBytes) {
    const TextTable tokens = tokens_at({{"a", 1}, {"\xC3\xBF", 2}, {"b", 3}, {"<", 4}, {"|", 5}});  // U+00FF is the byte 0xFF
    EXPECT_EQ(gpt2_bpe_encode("a\xFF" "b", tokens, {}, "T").value(), (std::vector<std::uint32_t>{1, 2, 3}));
    // Many unclosed "<|": every one is ordinary text.
    std::string opens;
    // That is 100,000 bytes and one id for each. Scanning to the end of the text from each opener
    // would make the work quadratic.
    for (int i = 0; i < 50'000; ++i) opens += "<|";
    EXPECT_EQ(gpt2_bpe_encode(opens, tokens, {}, "T").value().size(), opens.size());
}

TEST(Gpt2BpeEncode, UnencodablePieceFailsTheWholeCall) {
    SpecialsFixture f;
    // The space belongs to the piece " c" and is looked up in its mapped form, so the message
    // shows U+0120. The ids already found for "ab" are not returned.
    auto r = gpt2_bpe_encode("ab c", f.tokens, f.merges, "MOSS-Transcribe-Diarize");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "MOSS-Transcribe-Diarize tokenizer cannot encode BPE piece '\xC4\xA0' from prompt text");
}

TEST(Gpt2BpeEncode, MatchesThePythonGoldens) {
    const auto tokens = testing::read_data_lines("bpe_tokens.txt");
    const auto merges = testing::read_data_lines("bpe_merges.txt");
    ASSERT_GT(tokens.size(), 256u);
    auto tokenizer = build_bpe_tokenizer(tokens, merges, "Golden", "Golden");
    ASSERT_TRUE(tokenizer);
    auto golden = json::parse(testing::read_data_file("bpe_golden.json"));
    ASSERT_TRUE(golden);
    std::size_t cases = 0;
    for (const auto& entry : *golden->as_array()) {
        const std::string& text = *entry.find("text")->as_string();
        std::vector<std::uint32_t> expected;
        for (const auto& id : *entry.find("ids")->as_array()) expected.push_back(static_cast<std::uint32_t>(id.as_number()->u64()));
        auto ids = encode_with_gguf_bpe_tokenizer(*tokenizer, text);
        ASSERT_TRUE(ids) << ids.error();
        EXPECT_EQ(*ids, expected) << text;
        ++cases;
    }
    // Without a minimum count, an empty golden list would pass with nothing compared.
    EXPECT_GE(cases, 30u);
}

// The merge loop exactly as the rule reads: rescan every adjacent pair, merge the lowest rank
// (leftmost on ties), repeat.
std::vector<std::string> rescan_merge(std::string_view piece, const TextTable& merges) {
    // The reference starts from single bytes, and a merge rank is looked up under "left right"
    // with one space between.
    std::vector<std::string> parts;
    for (char c : piece) parts.emplace_back(1, c);
    while (parts.size() >= 2) {
        std::optional<std::pair<std::size_t, std::size_t>> best;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto rank = merges.find(parts[i] + " " + parts[i + 1]);
            // The strict comparison keeps the leftmost pair on equal rank: with the merge "a a",
            // the piece "aaa" becomes "aa", "a" and not "a", "aa".
            if (rank && (!best || *rank < best->first)) best = {*rank, i};
        }
        if (!best) break;
        // The right part must be appended before it is erased. The left part keeps its index.
        parts[best->second] += parts[best->second + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best->second) + 1);
    }
    return parts;
}

TEST(Gpt2BpeMerge, HeapMergeEqualsTheRescanLoop) {
    // A fixed seed keeps the tables and pieces the same on each run, so a mismatch can be
    // repeated.
    std::mt19937 rng(20);
    for (int table = 0; table < 4; ++table) {
        // Random merges over a four-letter alphabet, built up from earlier symbols.
        std::vector<std::string> symbols = {"a", "b", "c", "d"};
        std::vector<std::string> ranked;
        for (int tries = 0; tries < 60; ++tries) {
            // These are references into symbols, so they hold only until the push_back at the end
            // of the loop body. That call builds l + r first, before the vector can reallocate.
            const auto& l = symbols[rng() % symbols.size()];
            const auto& r = symbols[rng() % symbols.size()];
            if (std::ranges::find(ranked, l + " " + r) == ranked.end()) {
                ranked.push_back(l + " " + r);
                symbols.push_back(l + r);
            }
        }
        const TextTable merges = TextTable::of(ranked, "Test").value();
        for (std::size_t len : {1u, 2u, 3u, 7u, 40u, 300u, 2000u}) {
            std::string piece;
            // The last two tables draw from a and b only, which gives long repeats and many
            // equal-rank ties.
            for (std::size_t i = 0; i < len; ++i) piece += static_cast<char>('a' + rng() % (table < 2 ? 4 : 2));
            const auto fast = bpe_merge_piece(piece, merges);
            EXPECT_EQ(std::vector<std::string>(fast.begin(), fast.end()), rescan_merge(piece, merges)) << piece;
        }
    }
}

}  // namespace
}  // namespace vestral::decoding
