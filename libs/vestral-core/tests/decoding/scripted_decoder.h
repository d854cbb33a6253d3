#pragma once
// A decoder that replays scripted logit rows (or forced tokens) and records what it was asked.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decoding/seq2seq_greedy.h"

namespace vestral::decoding::testing {

// A row of `width` zeros with `hot` raised to 10.
inline std::vector<float> peak_row(std::size_t width, std::uint32_t hot) {
    std::vector<float> row(width, 0.0f);
    row[hot] = 10.0f;
    return row;
}

class ScriptedDecoder : public Seq2SeqGreedyDecoder {
public:
    std::vector<Seq2SeqStepLogits> steps;
    std::vector<std::size_t> seen_steps;
    std::function<void(std::size_t)> after_step;  // e.g. fire the cancel flag
    std::vector<std::optional<ggml_runtime::GraphLifecycleEvidence>> evidence;  // per step, when scripted

    Seq2SeqStepResult run_decoder_step(const Seq2SeqStepInput& input) override {
        seen_steps.push_back(input.step_index);
        if (input.step_index >= steps.size()) return std::unexpected(Seq2SeqGreedyDecodeError::decoder_step_failed("script ended"));
        auto out = steps[input.step_index];
        if (input.step_index < evidence.size()) captured_ = evidence[input.step_index];
        if (after_step) after_step(input.step_index);
        return out;
    }

    std::optional<ggml_runtime::GraphLifecycleEvidence> take_step_correctness_record() override {
        return std::exchange(captured_, std::nullopt);
    }

private:
    std::optional<ggml_runtime::GraphLifecycleEvidence> captured_;
};

// Decodes ids as their decimal numbers joined by ".".
inline std::expected<std::string, Seq2SeqGreedyDecodeError> dotted_text(std::span<const std::uint32_t> ids) {
    std::string s;
    for (auto id : ids) s += (s.empty() ? "" : ".") + std::to_string(id);
    return s;
}

// A decoder whose steps pick `winners` in turn, each as the peak of a `vocab`-wide row.
inline ScriptedDecoder scripted_winners(std::size_t vocab, std::initializer_list<std::uint32_t> winners) {
    ScriptedDecoder d;
    for (auto w : winners) d.steps.push_back({peak_row(vocab, w), {}});
    return d;
}

}  // namespace vestral::decoding::testing
