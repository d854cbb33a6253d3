/*
 * Runs the CTC head over encoder rows and joins its result with the attention decoder to pick a
 * final token sequence. build_dolphin_ctc_head must come first, since its weights are read by each
 * later call. run_dolphin_joint_decode then checks the shapes, computes log-probabilities from one
 * set of encoder rows, searches them for an n-best list and has the decoder rescore that list
 * against the other set. Both sets must have the same size, and each stage works on the output of
 * the one before.
 */
#include "models/dolphin/decoder/joint_decode.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "models/dolphin/runtime/arena_loader.h"
#include "nn/graph_run.h"
#include "nn/linear.h"

namespace vestral::models::dolphin {

using namespace ggml_runtime;

std::expected<DolphinCtcHead, DolphinJointDecodeError> build_dolphin_ctc_head(GgmlGraphRunner& runner, const DolphinRuntimeWeights& weights,
                                                                            std::uint64_t d_model, std::uint64_t vocab) {
    DolphinCtcHead head{};
    head.d_model = d_model;
    head.vocab = vocab;
    DolphinArenaLoader load(weights, runner, head.arena, 2, "dolphin_ctc_weight");
    head.weight = load.linear("ctc.ctc_lo.weight", d_model, vocab, "weight_alloc", "weight_alloc_native");
    const std::uint64_t dims[] = {vocab};
    head.bias = load.f32("ctc.ctc_lo.bias", dims, "bias_alloc", "upload_bias");
    // The two loads above are not checked on their own; their failures are reported here, before
    // the head can be used.
    if (auto ok = load.upload(); !ok) return std::unexpected(DolphinJointDecodeError::of_load(ok.error()));
    return head;
}

// The graph is built, fed and computed once per call, while the weights stay in the head's arena.
// The {d_model, frames} shape matches frame-major input, since ggml's first dimension runs
// fastest.
std::expected<std::vector<float>, DolphinJointDecodeError> dolphin_ctc_log_probs(GgmlGraphRunner& runner, const DolphinCtcHead& head,
                                                                               std::span<const float> encoder_out, std::uint64_t frames) {
    auto computed = nn::compute_graph_once(runner, [&](GraphBuilder& b) {
        ggml_tensor* input = b.new_tensor(GGML_TYPE_F32, {head.d_model, frames}, "dolphin_ctc_encoder_out", "encoder_alloc");
        ggml_tensor* biased = nn::linear(b, input, {head.weight, head.bias, false, "ctc_mul_mat", "ctc_bias_add"});
        // An underflowed probability becomes negative infinity.
        ggml_tensor* log_probs = b.log(b.soft_max(biased, "ctc_softmax"), "ctc_log");
        b.set_input({input}, "mark_input(encoder_out)");
        return nn::GraphOnce{.outputs = {log_probs}, .uploads = {{input, encoder_out, "dolphin_ctc_encoder_out", "upload_encoder"}}, .prepare_label = "prepare_outputs"};
    });
    if (!computed) return std::unexpected(DolphinJointDecodeError::ggml(computed.error().stage_label("encoder_alloc"), std::move(computed.error().cause)));
    return computed->next();
}

std::expected<DolphinJointDecodeResult, DolphinJointDecodeError> run_dolphin_joint_decode(
    GgmlGraphRunner& runner, const DolphinCtcHead& head, const DolphinDecoderWeights& decoder, std::span<const float> ctc_out,
    std::span<const float> rescoring_out, std::uint64_t frames, const DolphinJointDecodeOptions& options, const std::function<bool()>& is_canceled,
    const DolphinProgress* progress) {
    const std::uint64_t Dm = decoder.geometry.d_model, Dc = head.d_model;
    auto expected_text = [&](const char* what, std::size_t n, std::uint64_t d) { return fmt::format("{} has {} values, expected {}x{}", what, n, frames, d); };
    FirstFailure<DolphinJointDecodeError> run;
    run.refuse_if(frames == 0 || ctc_out.size() != frames * Dm, [&] { return DolphinJointDecodeError::shape(expected_text("encoder_out", ctc_out.size(), Dm)); });
    run.refuse_if(rescoring_out.size() != ctc_out.size(),
                  [&] { return DolphinJointDecodeError::shape(expected_text("rescoring_encoder_out", rescoring_out.size(), Dm)); });
    // Together with the first check this forces head and decoder to agree on the row width. With
    // 100 frames, 76800 values pass for a decoder width of 768 and are refused here for a head
    // width of 512.
    run.refuse_if(ctc_out.size() != frames * Dc, [&] { return DolphinJointDecodeError::shape(expected_text("encoder_out", ctc_out.size(), Dc)); });
    const auto log_probs = run.then([&] { return dolphin_ctc_log_probs(runner, head, ctc_out, frames); });
    const std::uint64_t V = decoder.geometry.vocab_size;
    // The beam finds the blank by comparing ids below V, so a blank outside that range would never
    // match and its frames would be read wrongly.
    run.refuse_if(options.blank_id >= V, [&] { return DolphinJointDecodeError::shape(fmt::format("blank id {} out of vocab range {}", options.blank_id, V)); });
    // V comes from the decoder while log_probs has the head's vocabulary size. The size check at
    // the start of the search refuses the buffer if the two differ.
    const auto nbest = run.then([&] { return dolphin_ctc_prefix_beam(log_probs, frames, V, options.beam_size, options.blank_id, is_canceled, progress); });
    auto rescored = run.then([&] { return build_dolphin_decoder_graph(runner, decoder, rescoring_out, frames, options, nbest, is_canceled, progress); });
    run.refuse_if(rescored.empty(), [] { return DolphinJointDecodeError{DolphinJointDecodeError::Kind::NoHypotheses}; });
    if (!run) return std::move(run).failure();
    DolphinJointDecodeResult result;
    // The greedy path uses the CTC rows alone, so the rescoring rows have no influence on it.
    result.greedy_ids = dolphin_greedy_ctc_path(log_probs, V, options.blank_id);
    // The list arrives best first. Its front is copied before the next line moves the list away.
    result.best_ids = rescored.front().ids;
    result.rescored = std::move(rescored);
    return result;
}

}  // namespace vestral::models::dolphin
