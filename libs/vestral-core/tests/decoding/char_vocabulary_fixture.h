#pragma once
// The character CTC vocabulary the tests share: <pad> <s> </s> <unk> | A-Z ' (as the wav2vec2
// fixture checkpoints have it), its ids, and texts spelled in it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/phrase_bias_encoding.h"

namespace vestral::decoding::test {

inline const std::vector<std::string>& char_letters() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> t{"<pad>", "<s>", "</s>", "<unk>", "|"};
        for (char c = 'A'; c <= 'Z'; ++c) t.emplace_back(1, c);
        t.emplace_back("'");
        return t;
    }();
    return v;
}

inline const PieceVocabulary& char_letter_ids() {
    static const PieceVocabulary ids = [] {
        PieceVocabulary m;
        for (std::size_t i = 0; i < char_letters().size(); ++i) m.emplace(char_letters()[i], static_cast<std::uint32_t>(i));
        return m;
    }();
    return ids;
}

inline std::uint32_t char_id(char c) { return c == '|' ? 4 : c == '\'' ? 31 : static_cast<std::uint32_t>(5 + (c - 'A')); }

inline std::vector<std::uint32_t> char_ids(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (char c : text) out.push_back(char_id(c));
    return out;
}

}  // namespace vestral::decoding::test
