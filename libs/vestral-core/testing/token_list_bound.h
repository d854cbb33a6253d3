#pragma once
// A family's token list read at the pack's row bound: one of exactly that many rows reads whole,
// one row more is refused with the family's text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "decoding/gguf_bpe_tokenizer.h"

namespace vestral::testing {

template <class Parse>
void expect_token_list_bound(Parse parse, std::string_view refusal) {
    std::string text;
    for (std::size_t id = 0; id < decoding::kMaxGgufBpeTokens; ++id) text += fmt::format("t{} {}\n", id, id);
    auto full = parse(text);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), decoding::kMaxGgufBpeTokens);
    text += fmt::format("t {}\n", decoding::kMaxGgufBpeTokens);
    auto over = parse(text);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), refusal);
}

}  // namespace vestral::testing
