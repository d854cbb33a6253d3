/*
 * Checks a table that numbers texts by position and finds the number again from the text. The same
 * TextTable::of call builds it from a vector or from a lazy range, and its memory use can be
 * quoted beforehand from the text count and byte total alone.
 */
#include "decoding/text_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ranges>
#include <string>
#include <vector>

namespace vestral::decoding {
namespace {

TEST(TextTable, NumbersTextsInOrderAndFindsTheLastOfARepeatedOne) {
    const std::vector<std::string> texts = {"a", "", "bb", "a", "\xC4\xA0x", "bb", std::string(300, 'z')};
    auto t = TextTable::of(texts, "T");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), texts.size());
    for (std::uint32_t id = 0; id < texts.size(); ++id) EXPECT_EQ((*t)[id], texts[id]) << id;
    // "a" sits at 0 and 3 and is found at 3, though both numbers still read back. The misses "b",
    // "ab" and "zz" are fragments of stored texts or straddle two of them, so a partial match
    // would show up here.
    const struct {
        std::string_view text;
        std::optional<std::uint32_t> id;
    } cases[] = {{"a", 3}, {"", 1}, {"bb", 5}, {"\xC4\xA0x", 4}, {std::string_view(texts[6]), 6}, {"b", std::nullopt}, {"ab", std::nullopt}, {"zz", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(t->find(c.text), c.id) << c.text;
    EXPECT_TRUE(t->contains(""));
    // A default-constructed table lacks even the empty text.
    EXPECT_FALSE(TextTable().contains(""));
}

TEST(TextTable, EveryTextOfALargeTableIsFoundAtItsNumber) {
    std::vector<std::string> texts;
    // 7919 and 100003 share no factor and 70,000 is below 100003, so the remainders are all
    // distinct. Without that, a repeated text would be found at its later number and the loop
    // below would fail.
    for (int i = 0; i < 70'000; ++i) texts.push_back(std::to_string(i * 7919 % 100'003));
    auto t = TextTable::of(texts, "T");
    ASSERT_TRUE(t);
    for (std::uint32_t id = 0; id < texts.size(); ++id) ASSERT_EQ(t->find(texts[id]), id) << texts[id];
    EXPECT_FALSE(t->find("100003"));
}

TEST(TextTable, TheQuoteIsWhatABuiltTableHoldsAndItsLimitsAreRefused) {
    for (std::size_t n : {0u, 1u, 3u, 12u, 1000u}) {
        std::vector<std::string> texts;
        std::uint64_t bytes = 0;
        // Lengths cycle through 1 to 5 and letters through 26, so from 130 texts on they repeat;
        // the quote must count repeats as well.
        for (std::size_t i = 0; i < n; ++i) bytes += texts.emplace_back(i % 5 + 1, 'a' + i % 26).size();
        auto t = TextTable::of(texts, "T");
        ASSERT_TRUE(t);
        EXPECT_EQ(TextTable::quoted_bytes(n, bytes), t->retained_bytes()) << n;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // The count must stay below 2^32 - 1, while the byte total may equal it.
    EXPECT_FALSE(TextTable::quoted_bytes(kMax, 0));
    EXPECT_FALSE(TextTable::quoted_bytes(1, kMax + 1));
    EXPECT_TRUE(TextTable::quoted_bytes(kMax - 1, kMax));
    // Refused from its size alone, before a text is read.
    const auto too_many = std::views::iota(std::uint64_t{0}, kMax) | std::views::transform([](std::uint64_t) { return std::string_view(); });
    EXPECT_EQ(TextTable::of(too_many, "Whisper").error(),
              "Whisper tokenizer holds 4294967295 texts, past what one table numbers (under 2^32 texts, 4 GiB of text)");
}

}  // namespace
}  // namespace vestral::decoding
