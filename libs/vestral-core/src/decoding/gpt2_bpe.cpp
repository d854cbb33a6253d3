/*
 * Encodes text to token ids with GPT-2 style byte-level BPE, and maps token text back to raw
 * bytes. An encode walks the text from left to right, taking special tokens whole and splitting
 * the plain segments between them into pieces. Each piece is rewritten so that every byte is a
 * visible character, merged by rank, and its final symbols are looked up in the token table. One
 * matcher and one merger serve the whole encode, and both keep state between calls.
 */
#include "decoding/gpt2_bpe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "common/utf8_decode.h"
#include "common/utf8_encode.h"
#include "decoding/bpe_pre_split.h"
#include "decoding/unicode_classes.h"

namespace vestral::decoding {

namespace {

// The bytes left out are 0 to 32, 127 to 160, and 173: 33 + 34 + 1 = 68, which is the size of the
// reverse table.
bool printable_byte(unsigned b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; }

struct ByteMap {
    std::array<char32_t, 256> to_char{};
    std::array<int, 68> from_offset{};  // byte of U+0100 + n
    ByteMap() {
        unsigned next = 0;
        for (unsigned b = 0; b < 256; ++b) {
            if (printable_byte(b)) {
                to_char[b] = b;
            } else {
                // The remaining bytes take characters from U+0100 up in byte order. Space, byte
                // 32, has 32 such bytes before it and becomes U+0120; byte 127 comes next as
                // U+0121. The offset must be recorded before next is advanced on the following
                // line.
                from_offset[next] = static_cast<int>(b);
                to_char[b] = 0x100 + next++;
            }
        }
    }
};

const ByteMap& byte_map() {
    static const ByteMap map;
    return map;
}

// Merging with a heap over a linked list of symbols: each merge costs a logarithmic number of
// steps, so long pieces stay linearithmic. Symbols are keyed by their first character's index,
// which keeps "leftmost" comparable; stale heap entries are recognised by their recorded ends.
// One merger serves every piece of an encode, reusing its buffers.
class PieceMerger {
public:
    explicit PieceMerger(const TextTable& merges) : merges_(merges) {}

    // The merged symbols of a byte-mapped piece, valid until the next call.
    const std::vector<std::string_view>& run(std::string_view piece) {
        // Only a view is kept, and the returned symbols point into the same text, so the caller
        // must keep the piece alive and unchanged while using them.
        piece_ = piece;
        symbols_.clear();
        heap_.clear();
        out_.clear();
        for (std::size_t i = 0; i < piece.size();) {
            const std::size_t end = i + decode_utf8(piece, i).length;
            symbols_.push_back({i, end, symbols_.size() - 1, symbols_.size() + 1, true});
            i = end;
        }
        for (std::size_t i = 0; i + 1 < symbols_.size(); ++i) push_pair(i, i + 1);
        while (!heap_.empty()) {
            // std::greater makes this a min-heap: the lowest rank comes out first, and among equal
            // ranks the leftmost pair.
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
            const auto [rank, left, right, left_end, right_end] = heap_.back();
            heap_.pop_back();
            Symbol& l = symbols_[left];
            Symbol& r = symbols_[right];
            // Entries are not removed when a merge outdates them, so they are filtered here. Being
            // alive is not enough: a symbol that has absorbed its neighbour keeps its index but
            // has a new end, and its old rank no longer applies.
            if (!l.alive || !r.alive || l.next != right || l.end != left_end || r.end != right_end) continue;
            // The left symbol grows over the right one and keeps its index. With merges "a b" and
            // "ab c", the piece abc first turns symbol 0 into ab with next 2, then the new pair
            // (0, 2) is pushed and merges into abc.
            l.end = r.end;
            l.next = r.next;
            r.alive = false;
            if (l.next < symbols_.size()) symbols_[l.next].prev = left;
            // Symbol 0 has no left neighbour, and its wrapped prev must not be used as an index.
            if (left > 0) push_pair(l.prev, left);
            if (l.next < symbols_.size()) push_pair(left, l.next);
        }
        for (std::size_t i = 0; i < symbols_.size(); i = symbols_[i].next) out_.push_back(text(symbols_[i]));
        return out_;
    }

private:
    struct Symbol {
        std::size_t begin, end, prev, next;  // prev of the first symbol wraps and is never read
        bool alive;
    };
    using Entry = std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::size_t>;

    std::string_view text(const Symbol& s) const { return piece_.substr(s.begin, s.end - s.begin); }

    void push_pair(std::size_t left, std::size_t right) {
        // The key has the merge table's "left right" form. The space is unambiguous because a
        // space byte in the piece has already been mapped to U+0120.
        key_.assign(text(symbols_[left]));
        key_ += ' ';
        key_ += text(symbols_[right]);
        const auto rank = merges_.find(key_);
        if (!rank) return;
        heap_.emplace_back(*rank, left, right, symbols_[left].end, symbols_[right].end);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
    }

    const TextTable& merges_;
    std::string_view piece_;
    std::vector<Symbol> symbols_;
    std::vector<Entry> heap_;
    std::vector<std::string_view> out_;
    std::string key_;
};

// Special-token tests at increasing positions; the first "|>" at or after a position is
// remembered, so a text full of "<|" is still scanned once.
class SpecialTokenMatcher {
public:
    SpecialTokenMatcher(std::string_view text, const TextTable& tokens) : text_(text), tokens_(tokens) {}

    std::optional<std::pair<std::uint32_t, std::size_t>> at(std::size_t pos) {
        if (pos + 2 > text_.size() || text_.compare(pos, 2, "<|") != 0) return std::nullopt;
        // The remembered "|>" stays valid only while positions never go backwards; an earlier
        // position could have a nearer one that would be missed. A failed search is remembered
        // too, since no later position can succeed.
        if (!searched_ || (close_ != std::string_view::npos && close_ < pos)) {
            close_ = text_.find("|>", pos);
            searched_ = true;
        }
        if (close_ == std::string_view::npos) return std::nullopt;
        // The lookup covers both delimiters: for "a<|x|>" at position 1, close_ is 4, the 5
        // characters "<|x|>" are looked up, and the returned end is 6.
        const auto id = tokens_.find(text_.substr(pos, close_ + 2 - pos));
        if (!id) return std::nullopt;
        return std::pair{*id, close_ + 2};
    }

private:
    std::string_view text_;
    const TextTable& tokens_;
    std::size_t close_ = 0;
    bool searched_ = false;
};

}  // namespace

std::string BpeEncodeError::to_string() const {
    return fmt::format("{} tokenizer cannot encode BPE piece '{}' from prompt text", label, piece);
}

void gpt2_bytes_to_unicode(std::string_view bytes, std::string& out) {
    const auto& map = byte_map();
    for (char b : bytes) append_utf8(out, map.to_char[static_cast<unsigned char>(b)]);
}

std::string gpt2_unicode_to_bytes(std::string_view token_text) {
    const auto& map = byte_map();
    std::string out;
    out.reserve(token_text.size());
    for (const auto& s : utf8_scalars(token_text)) {
        const char32_t c = s.value;
        // The c < 256 test must come first, because printable_byte is true for every value from
        // 174 up.
        if (c < 256 && printable_byte(c)) {
            out += static_cast<char>(c);
        } else if (c >= 0x100 && c < 0x100 + 68) {
            out += static_cast<char>(map.from_offset[c - 0x100]);
        } else {
            // Characters outside the byte map, such as a plain space or U+2581, have no byte to
            // return to and become a question mark.
            out += '?';
        }
    }
    return out;
}

std::optional<std::pair<std::uint32_t, std::size_t>> match_special_token_at(std::string_view text, std::size_t pos,
                                                                            const TextTable& tokens) {
    // A fresh matcher is made for each call, so positions may come in any order here, at the cost
    // of a new search.
    return SpecialTokenMatcher(text, tokens).at(pos);
}

std::vector<std::string_view> bpe_merge_piece(std::string_view mapped_piece, const TextTable& merges) {
    // The symbol list is copied out before the temporary merger dies; the views in it still point
    // into mapped_piece.
    return PieceMerger(merges).run(mapped_piece);
}

std::expected<std::vector<std::uint32_t>, BpeEncodeError> gpt2_bpe_encode(std::string_view text, const TextTable& tokens,
                                                                         const TextTable& merges, std::string_view label,
                                                                         bool special_tokens) {
    std::vector<std::uint32_t> ids;
    std::string mapped;
    SpecialTokenMatcher special_at(text, tokens);
    PieceMerger merger(merges);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (auto special = special_tokens ? special_at.at(pos) : std::nullopt) {
            ids.push_back(special->first);
            pos = special->second;
            continue;
        }
        // The plain segment runs to the next "<|" that starts a special token.
        std::size_t end = text.size();
        // Position pos has already been ruled out, so the search starts one further on. With
        // special_tokens off the loop never runs, and all the text is one plain segment in which
        // "<|" is ordinary text.
        for (std::size_t at = text.find("<|", pos + 1); special_tokens && at != std::string_view::npos; at = text.find("<|", at + 1)) {
            if (special_at.at(at)) {
                end = at;
                break;
            }
        }
        for (std::string_view piece : bpe_pre_split(text.substr(pos, end - pos))) {
            mapped.clear();
            gpt2_bytes_to_unicode(piece, mapped);
            for (std::string_view symbol : merger.run(mapped)) {
                const auto id = tokens.find(symbol);
                // One symbol without a token fails the whole encode, and the ids gathered so far
                // are dropped. The error shows the symbol in its mapped form, so a space appears
                // as U+0120.
                if (!id) return std::unexpected(BpeEncodeError{std::string(label), std::string(symbol)});
                ids.push_back(*id);
            }
        }
        pos = end;
    }
    return ids;
}

}  // namespace vestral::decoding
