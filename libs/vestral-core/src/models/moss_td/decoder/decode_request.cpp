/*
 * Turns one prompt and its audio rows into text. The embedded rows and the key-value cache are
 * prepared first and moved into a step decoder, which the shared greedy driver then runs until the
 * end token, the budget or an error stops it. The decoder's working set is released before the
 * outcome is looked at, so success, an exhausted budget and failure all leave the runtime in the
 * same state. Errors leave as one string with the family's lead.
 */
#include "models/moss_td/decoder/decode_request.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/env.h"
#include "common/first_failure.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "models/moss_td/decoder/llm_decoder.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "models/qwen_decoder/reuse_graph.h"

namespace vestral::models::moss_td {

namespace {

// The MOSS policy asks the tokenizer for nothing: no forced or suppressed tokens, no phrases.
class MossTdPolicyTokenizer final : public decoding::DecodePolicyTokenizer {};

}  // namespace

// The newline is part of the text because the caller writes it with fputs, which adds none.
std::string moss_td_profile_line(const qwen_decoder::QwenDecoderRuntime& decoder) {
    return fmt::format("VESTRAL_MOSS_TD_PROFILE decoder_backend={}:{} decoder_reuse_supported={} native_gqa={}\n",
                       ggml_runtime::graph_backend_kind_name(decoder.runner.backend_kind), decoder.runner.identity.backend_name,
                       qwen_decoder::qwen_resident_mode(decoder), decoder.native_gqa_lane);
}

std::expected<MossTdDecodeOutput, std::string> decode_moss_td_request(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                                                                     const MossTdTokenizer& tokenizer, const MossTdDecodeInputs& in,
                                                                     const ggml_runtime::JobCancelToken& control) {
    if (env_var("VESTRAL_MOSS_TD_PROFILE").has_value()) std::fputs(moss_td_profile_line(decoder).c_str(), stderr);
    const std::vector<std::uint32_t>& ids = in.prompt.token_ids;
    // Refused before the cache is sized: `ids.size() + in.budget - 1` counts on a budget of at
    // least 1.
    if (in.budget == 0) return std::unexpected(std::string("moss-transcribe-diarize decode budget is zero"));
    FirstFailure<std::string> setup;
    const std::vector<std::uint64_t> positions(in.prompt.audio_positions.begin(), in.prompt.audio_positions.end());
    auto rows = setup.take([&] {
        return qwen_decoder::embed_qwen_audio_prompt(embedding, ids, positions, in.audio_rows, decoder.geometry.d_model,
                                                     "moss-transcribe-diarize decoder token-embedding gather failed: ", "moss-transcribe-diarize decoder prompt embedding failed: ");
    });
    // Admitted against the host-memory budget; the reservation outlives the step that holds the cache.
    auto cache = setup.take([&] {
        // The last generated token is not fed back, so it needs no position: 100 prompt tokens and
        // a budget of 10 take 109. The capacity planner sizes its state by the same sum, and the
        // two must stay in step.
        return qwen_decoder::allocate_qwen_host_kv_cache(kMossTdSelfKvHostLabel, decoder.geometry.n_layers, ids.size() + in.budget - 1, decoder.geometry.n_kv_heads,
                                                         decoder.geometry.head_dim, decoder.host_kv_element_type, false);
    }, prefixed("moss-transcribe-diarize decoder failed: "));
    // Neither `rows` nor `cache` may be used before this check, since a failed step leaves no real
    // value in them.
    if (auto ok = std::move(setup).status(); !ok) return std::unexpected(std::move(ok.error()));
    // Moves out just the inner cache. The rest of `cache` stays in this local, which is declared
    // before `step` and therefore destroyed after it.
    MossTdStepDecoder step(decoder, embedding, std::move(cache.cache), std::move(rows), in.rope_theta, control);

    const decoding::Seq2SeqDecodeOptions options{ids, decoder.geometry.vocab_size, in.budget, tokenizer.im_end_token_id};
    const MossTdPolicyTokenizer policy_tokenizer;
    const decoding::Seq2SeqTextDecoder text_decoder = [&tokenizer](std::span<const std::uint32_t> generated)
        -> std::expected<std::string, decoding::Seq2SeqGreedyDecodeError> {
        // A tokenizer failure is recast as the driver's own error type, so it comes back through
        // `decoded.error()` like any other decode failure.
        auto text = decode_moss_td_token_text(tokenizer, generated);
        if (!text) return std::unexpected(decoding::Seq2SeqGreedyDecodeError::tokenizer_decode_failed(text.error().to_string()));
        return std::move(*text);
    };
    auto decoded = decoding::run_seq2seq_greedy_decode(kMossTdDecodePolicy, options, policy_tokenizer, std::nullopt, step, text_decoder, control);
    // Whatever the outcome: the idle step buffers go, and a poisoned reuse graph with them.
    qwen_decoder::release_qwen_decoder_working_set(decoder);
    if (decoded) return MossTdDecodeOutput{std::move(decoded->text), decoding::stop_reason_of(*decoded)};
    using GreedyError = decoding::Seq2SeqGreedyDecodeError;
    const auto* g = std::get_if<GreedyError>(&decoded.error().error);
    // A null `g` means the error holds another alternative. Of the driver's errors, an exhausted
    // budget alone carries on below; the others end the request.
    if (g == nullptr || g->kind != GreedyError::Kind::MaxGeneratedTokensReached) {
        return std::unexpected(fmt::format("moss-transcribe-diarize greedy decode failed: {}", decoded.error().to_string()));
    }
    // The budget ran out: the prefix so far, marked as stopped early.
    auto text = decode_moss_td_token_text(tokenizer, g->tokens);
    if (!text) {
        return std::unexpected(fmt::format("moss-transcribe-diarize greedy decode failed: tokenizer decode of the budget-exhausted prefix failed: {}",
                                           text.error().to_string()));
    }
    return MossTdDecodeOutput{std::move(*text), decoding::DecodeStopReason::BudgetUsedUp};
}

}  // namespace vestral::models::moss_td
