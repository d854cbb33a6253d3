#include "serve_batch/slot.h"

#include <cstdio>

#include "decoding/degenerate_repeat.h"

namespace vestral::serve_batch {

std::expected<void, decoding::Seq2SeqGreedyDecodeError> serve_batch_greedy_step(const decoding::Seq2SeqGreedyRequest& request,
                                                                                std::vector<uint32_t>& generated_tokens,
                                                                                std::vector<float>& token_probabilities,
                                                                                SlotFinishReason& finish,
                                                                                std::span<const uint32_t> stop_ids,
                                                                                std::vector<float> logit_row) {
    auto pick = decoding::select_greedy_token(request, generated_tokens, generated_tokens.size(),
                                              decoding::Seq2SeqStepLogits{std::move(logit_row), std::nullopt}, stop_ids, {});
    if (!pick) return std::unexpected(std::move(pick.error()));
    if (pick->is_stop) {
        finish = SlotFinishReason::EndOfText;
        return {};
    }
    generated_tokens.push_back(pick->token_id);
    token_probabilities.push_back(pick->probability);
    if (auto repeat = decoding::find_degenerate_repeat(generated_tokens)) {
        std::fprintf(stderr,
                     "vestral_serve_batch_greedy_decode stage=greedy_decode event=degenerate_ngram_repeat status=tripped ngram_len=%zu "
                     "repeats=%zu kept_tokens=%zu dropped_tokens=%zu\n",
                     repeat->ngram_len, repeat->repeats, repeat->kept_tokens, repeat->dropped_tokens);
        generated_tokens.resize(repeat->kept_tokens);
        token_probabilities.resize(repeat->kept_tokens);
        finish = SlotFinishReason::DegenerateRepeat;
    }
    return {};
}

}  // namespace vestral::serve_batch
