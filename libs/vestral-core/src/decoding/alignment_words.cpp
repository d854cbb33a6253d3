/*
 * Cuts a text into words an aligner can be asked for, then gives every such word a time once the
 * aligner has answered. The word list from the first step must be passed unchanged to the second,
 * because placements are matched to words by index. Words without a placement are spread over the
 * gap around them.
 */
#include "decoding/alignment_words.h"

#include <algorithm>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"
#include "decoding/word_timestamps.h"

namespace vestral::decoding {

namespace {

constexpr char32_t kRightSingleQuote = 0x2019;

// A core of apostrophes alone is punctuation too.
void keep_word(std::vector<AlignmentWord>& words, std::string& written, std::string& core, bool& spoken) {
    // A piece with no letter or number is dropped along with its written text; the buffers are
    // cleared either way, so the next word starts empty.
    if (spoken) words.push_back({written, core});
    written.clear();
    core.clear();
    spoken = false;
}

}  // namespace

std::vector<AlignmentWord> alignment_words(std::string_view text) {
    std::vector<AlignmentWord> words;
    for (std::string_view piece : split_unicode_whitespace(text)) {
        std::string written, core;
        bool spoken = false;
        for (const ScalarAt& s : utf8_scalars(piece)) {
            // Asked before the character is appended, so a break falls in front of it and
            // `written` holds only what came earlier.
            if (is_word_break_char(s.value, written)) keep_word(words, written, core, spoken);
            const std::string_view character = piece.substr(s.offset, s.length);
            written += character;
            if (s.value == '\'' || s.value == kRightSingleQuote) {
                core += '\'';
            } else if (is_unicode_letter(s.value) || is_unicode_number(s.value)) {
                core += character;
                spoken = true;
            }
        }
        keep_word(words, written, core, spoken);
    }
    return words;
}

std::vector<config::WordTimestamp> fill_unaligned_words(std::span<const AlignmentWord> words, const WordAlignment& aligned, float start,
                                                        float end) {
    std::vector<config::WordTimestamp> out(words.size());
    float placed_end = start;  // where the last placed word ended
    for (std::size_t i = 0; i < words.size();) {
        out[i].word = words[i].written;
        if (i < aligned.size() && aligned[i]) {
            out[i].start = aligned[i]->start;
            out[i].end = aligned[i]->end;
            out[i].confidence = aligned[i]->confidence;
            // The maximum keeps this mark from moving back when a placed word ends before an
            // earlier one did.
            placed_end = std::max(placed_end, aligned[i]->end);
            ++i;
            continue;
        }
        std::size_t next = i;
        std::size_t characters = 0;
        while (next < words.size() && !(next < aligned.size() && aligned[next])) characters += words[next++].core.size();
        // If the next placed word starts before `placed_end`, the gap becomes empty instead of
        // negative and the words in it get zero length.
        const float gap_end = std::max(placed_end, next < words.size() ? aligned[next]->start : end);
        // Shares go by bytes of core: a gap from 1.0 to 2.0 with cores of 2 and 3 bytes gives 0.2
        // per byte, so 1.0 to 1.4 and 1.4 to 2.0.
        const float share = (gap_end - placed_end) / static_cast<float>(std::max<std::size_t>(characters, 1));
        float at = placed_end;
        for (; i < next; ++i) {
            out[i].word = words[i].written;
            out[i].start = at;
            at += share * static_cast<float>(words[i].core.size());
            // The last word of the run takes the gap's end itself, so rounding in the sums cannot
            // leave a sliver.
            out[i].end = i + 1 == next ? gap_end : at;
        }
        placed_end = gap_end;
    }
    return out;
}

}  // namespace vestral::decoding
