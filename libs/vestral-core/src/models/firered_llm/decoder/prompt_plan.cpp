#include "models/firered_llm/decoder/prompt_plan.h"

#include <fmt/format.h>

#include "decoding/prompt_tokens.h"

namespace vestral::models::firered_llm {

std::expected<FireRedLlmPrompt, std::string> build_firered_llm_prompt(const FireRedLlmTokenizer& tokenizer, std::uint64_t speech_rows) {
    auto built = decoding::build_chatml_prompt(tokenizer.bpe, tokenizer.speech_token_id, speech_rows);
    if (!built) {
        if (!built.error()) return std::unexpected(std::string("firered-llm decode prompt requires at least one audio frame"));
        return std::unexpected(fmt::format("firered-llm decode prompt tokenization failed: {}", *built.error()));
    }
    FireRedLlmPrompt prompt{{}, built->audio_start, built->audio_tokens};
    prompt.ids.assign(built->ids.begin(), built->ids.end());
    return prompt;
}

std::expected<std::uint64_t, std::string> firered_llm_speech_rows(std::uint64_t samples, std::uint64_t downsample_rate) {
    if (downsample_rate == 0) return std::unexpected(std::string("decoder-state capacity arithmetic attempted division by zero"));
    if (samples < kFireRedLlmMinSamples) {
        return std::unexpected(std::string("decoder-state topology is unavailable: firered-llm audio is too short to produce one fbank frame"));
    }
    const std::uint64_t fbank = (samples - kFireRedLlmMinSamples) / 160 + 1;
    const std::uint64_t encoder = (((fbank + 3) / 2) - 2) / 2 + 1;
    return encoder / downsample_rate;
}

std::expected<void, std::string> check_firered_llm_position_capacity(std::uint64_t prompt_positions, std::uint64_t max_positions) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(prompt_positions, kFireRedLlmGenerationBudget, &total)) {
        return std::unexpected(std::string("decoder-state capacity arithmetic overflowed during causal semantic prompt plus generation positions"));
    }
    if (total > max_positions) {
        return std::unexpected(fmt::format("decoder state '{}' semantic context requires prompt {} + generation {} = {} positions, exceeding model cap {}",
                                           kFireRedLlmSelfKvState, prompt_positions, kFireRedLlmGenerationBudget, total, max_positions));
    }
    return {};
}

std::expected<std::uint64_t, std::string> firered_llm_planned_positions(std::uint64_t sample_rate, std::uint64_t samples, std::uint64_t text_positions,
                                                                       const FireRedLlmAdapterConfig& adapter, const FireRedLlmDecoderConfig& decoder) {
    if (sample_rate != 16000) return std::unexpected(fmt::format("decoder topology requires {} Hz audio, got {} Hz", 16000, sample_rate));
    if (samples > kFireRedLlmMaxSamples) {
        return std::unexpected(fmt::format("decoder invocation contains {} samples, exceeding the family limit {}", samples, kFireRedLlmMaxSamples));
    }
    auto speech = firered_llm_speech_rows(samples, adapter.downsample_rate);
    if (!speech) return std::unexpected(std::move(speech.error()));
    std::uint64_t prompt = 0;
    if (__builtin_add_overflow(*speech, text_positions, &prompt)) {
        return std::unexpected(std::string("decoder-state capacity arithmetic overflowed during firered-llm prompt positions"));
    }
    if (auto ok = check_firered_llm_position_capacity(prompt, decoder.max_positions); !ok) return std::unexpected(std::move(ok.error()));
    return prompt + kFireRedLlmGenerationBudget - 1;
}

}  // namespace vestral::models::firered_llm
