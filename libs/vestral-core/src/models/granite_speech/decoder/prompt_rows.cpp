/*
 * Turns a prompt of token ids into one flat array of embedding rows, hidden_size floats per id.
 * Text ids are gathered in one batch, in prompt order, and the audio rows arrive already
 * projected. A final pass over the prompt interleaves the two sources with one read cursor each.
 * The counts are checked before that pass, because it reads through raw pointers.
 */
#include "models/granite_speech/decoder/prompt_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/first_failure.h"
#include "models/granite_speech/decoder/decoder_config.h"

namespace vestral::models::granite_speech {

std::vector<std::uint64_t> granite_audio_positions(std::span<const std::int32_t> prompt_ids) {
    std::vector<std::uint64_t> positions;
    for (std::size_t i = 0; i < prompt_ids.size(); ++i) {
        if (prompt_ids[i] == GRANITE_AUDIO_TOKEN_ID) positions.push_back(i);
    }
    return positions;
}

std::expected<std::vector<float>, std::string> splice_granite_prompt_embeddings(std::span<const std::int32_t> prompt_ids,
                                                                         const decoding::MappedTokenEmbedding& embedding,
                                                                         std::span<const float> audio_rows, std::uint64_t hidden_size) {
    const auto audio_count = static_cast<std::uint64_t>(std::ranges::count(prompt_ids, GRANITE_AUDIO_TOKEN_ID));
    std::uint64_t audio_values = 0, text_values = 0, total = 0;
    FirstFailure<std::string> run;
    // The overflow test comes first, so the size is never compared with a wrapped product.
    run.require(!__builtin_mul_overflow(audio_count, hidden_size, &audio_values) && audio_rows.size() == audio_values,
                fmt::format("audio_embeddings has {} values, expected {}x{}", audio_rows.size(), audio_count, hidden_size));
    std::vector<std::uint32_t> text_ids;
    for (std::int32_t id : prompt_ids) {
        if (id != GRANITE_AUDIO_TOKEN_ID) text_ids.push_back(static_cast<std::uint32_t>(id));
    }
    const std::vector<float> text = run.then([&] { return decoding::gather_mapped_token_embeddings(embedding, text_ids); });
    run.require(!__builtin_mul_overflow(std::uint64_t(text_ids.size()), hidden_size, &text_values) &&
                    !__builtin_mul_overflow(std::uint64_t(prompt_ids.size()), hidden_size, &total),
                "granite prompt embedding size overflowed");
    run.refuse_if(text.size() != text_values, [&] { return fmt::format("text embedding gather returned {} values, expected {}", text.size(), text_values); });
    // Has to return before the copy loop, which has no bounds checks of its own and relies on both
    // sources holding exactly the rows counted above.
    if (!run) return std::move(run).failure();
    std::vector<float> rows;
    rows.reserve(total);
    const float *next_text = text.data(), *next_audio = audio_rows.data();
    for (std::int32_t id : prompt_ids) {
        // A reference to the chosen cursor, so the advance below moves that source alone. For
        // audio, text, audio with hidden_size 2, the output is audio floats 0-1, text floats 0-1,
        // audio floats 2-3.
        const float*& next = id == GRANITE_AUDIO_TOKEN_ID ? next_audio : next_text;
        rows.insert(rows.end(), next, next + hidden_size);
        next += hidden_size;
    }
    return rows;
}

}  // namespace vestral::models::granite_speech
