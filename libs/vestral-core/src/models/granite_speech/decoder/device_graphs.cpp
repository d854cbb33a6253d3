/*
 * Runs the decoder on graphs whose keys and values stay in the session's resident planes, so no
 * cache rows pass through the host. The seed prefill builds a graph for the whole prompt, writes
 * plane rows 0 to n - 1 and reads back the last row's result. The decode step then handles one
 * token at s.position, over a graph kept in s.reuse and rebuilt only when it no longer fits. Both
 * need s.resident to exist, and neither advances s.position. In both, the graph must be built and
 * allocated before inputs are uploaded and the result is read.
 */
#include "models/granite_speech/decoder/session_graphs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "common/first_failure.h"
#include "ggml_runtime/device_top1.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/granite_speech/decoder/graph_step.h"
#include "nn/masks.h"
#include "nn/one_token_step.h"
#include "nn/rotary.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using GE = GraniteDecoderError;

// First value an i32 cannot hold: position 2147483647 passes the check, 2147483648 is refused.
constexpr std::uint64_t kI32Limit = std::uint64_t{1} << 31;

// Needs one row of hidden_size floats in audio_rows_values for each entry of audio_positions, in
// the same order. Failures gather in `run`, so graph building goes on after one and the final
// result reports it; only a failed graph start returns at once.
std::expected<GraniteStepOutput, GE> run_granite_seed_prefill(GraniteDecodeSession& s, std::span<const std::int32_t> prompt_ids,
                                                             std::span<const float> audio_rows_values, std::span<const std::uint64_t> audio_positions) {
    const GraniteDecoderConfig& c = s.config;
    const std::uint64_t n = prompt_ids.size(), a = audio_positions.size();
    assert(s.resident && "resident arena allocated above");
    auto started = start_graph(*s.runner);
    if (!started) return std::unexpected(GE::shape(started.error()));
    RunnerGraph& g = *started;
    nn::GraphBuilder b(g);
    const bool gpu = granite_gpu_graph(g.backend_kind);
    GraniteLabels L("seed_prefill");
    ggml_tensor* ids = granite_input(b, L, GGML_TYPE_I32, {n}, "token_ids", "token_ids_alloc");
    // The builder's failures and the prompt's, in the order the graph meets them.
    FirstFailure<GE> run;
    run.take(b.status(), GE::built);
    std::vector<std::int32_t> id_values(prompt_ids.begin(), prompt_ids.end());
    // The ids under audio rows are only placeholders. Zero keeps them out of the negative-id check
    // and gives the lookup a valid row, which the splice then replaces.
    for (std::uint64_t p : audio_positions) id_values[p] = 0;
    run.require(std::ranges::none_of(id_values, [](std::int32_t id) { return id < 0; }), GE::shape("granite device prompt token id exceeds i32"));
    ggml_tensor* x0 = b.get_rows(s.token_embedding, ids, "seed_prefill_token_lookup");
    // Each audio row overwrites the row of its prompt position; positions past i32 are refused below.
    ggml_tensor *audio_rows = nullptr, *audio_at = nullptr;
    const std::vector<std::int32_t> audio_at_values(audio_positions.begin(), audio_positions.end());
    // Without audio neither tensor is declared and both pointers stay null, so the uploads further
    // down sit behind the same test.
    if (a > 0) {
        audio_rows = granite_input(b, L, GGML_TYPE_F32, {c.hidden_size, a}, "audio_rows", "audio_rows_alloc");
        audio_at = granite_input(b, L, GGML_TYPE_I32, {a}, "audio_positions", "audio_positions_alloc");
        run.take(b.status(), GE::built);
        run.require(std::ranges::all_of(audio_positions, [](std::uint64_t p) { return p < kI32Limit; }),
                    GE::shape("granite device prompt audio position exceeds i32"));
        x0 = b.set_rows(x0, audio_rows, audio_at, "seed_prefill_audio_splice");
    }
    ggml_tensor* positions = granite_input(b, L, GGML_TYPE_I32, {n}, "positions", "positions_alloc");
    ggml_tensor* mask = granite_input(b, L, gpu ? GGML_TYPE_F16 : GGML_TYPE_F32, {n, n}, "mask", gpu ? "flash_mask_alloc" : "mask_alloc");
    // Rows and positions receive the same numbers but do different work: rows choose where keys
    // and values land in the planes, positions set the rotary angles.
    ggml_tensor* rows = granite_input(b, L, GGML_TYPE_I32, {n}, "rows", "rows_alloc");
    // Scaling follows the splice, so audio rows are multiplied by embedding_multiplier just as
    // token rows are.
    ggml_tensor* x = b.scale(x0, c.embedding_multiplier, "seed_prefill_embed_scale");
    const RopeParams rope = granite_rope_params(b, c, n, "seed_prefill_rope_params");
    // Prompt position i goes to plane row i; the prompt attends over those n rows alone.
    x = granite_resident_layers(b, s.handles, c, s.resident->layers, {x, rows, positions, nullptr, nullptr, mask, n}, n, rope, kGraniteSeedLayerLabels);
    ggml_tensor* output = granite_logits(b, x, s.handles, c, n, {"seed_lm_head_reshape", "seed_prefill_last_hidden", "seed_lm_head", "seed_prefill_logits_scale"});
    // With device_argmax the output is a token index instead of the vocabulary's logits. The
    // readback below gets the same flag, so it must match the choice made here.
    if (s.device_argmax) output = b.argmax_first(output, "seed_prefill_output_top1");
    b.set_output(output, "seed_prefill_set_output_logits");
    ggml_tensor* const outputs[] = {output};
    // Outputs are marked before this allocation so that their memory is not reused within the
    // graph, and the uploads wait for it because the inputs have no storage earlier.
    b.check("seed_prefill_prepare_outputs", [&](RunnerGraph& graph) { return allocate_runner_graph(graph, outputs); });
    run.take(b.status(), GE::built);
    run.then([&] { return upload_i32_input(g, ids, id_values, "granite_seed_prefill_token_ids"); }, GE::at("seed_prefill_upload_token_ids"));
    if (a > 0) {
        run.then([&] { return upload_f32_input(g, audio_rows, audio_rows_values, "granite_seed_prefill_audio_rows"); }, GE::at("seed_prefill_upload_audio_rows"));
        run.then([&] { return upload_i32_input(g, audio_at, audio_at_values, "granite_seed_prefill_audio_positions"); },
                 GE::at("seed_prefill_upload_audio_positions"));
    }
    // For a four-token prompt this is 0, 1, 2, 3; it is uploaded twice, as positions and as rows.
    const auto counting = counting_i32(n);
    run.then([&] { return upload_i32_input(g, positions, counting, "granite_seed_prefill_positions"); }, GE::at("seed_prefill_upload_positions"));
    const nn::SharedMask causal = run.then([&] { return nn::build_causal_attention_mask(n, "granite_seed_prefill_flash_mask"); }, GE::built);
    // Dereferencing `causal` relies on the step being skipped when the mask build has failed.
    run.then([&] { return nn::upload_attention_mask(g, mask, *causal, "granite_seed_prefill_mask"); },
             GE::at(gpu ? "seed_prefill_upload_flash_mask" : "seed_prefill_upload_mask"));
    run.then([&] { return upload_i32_input(g, rows, counting, "granite_seed_prefill_rows"); }, GE::at("seed_prefill_upload_rows"));
    DeviceTop1Readback read = run.then([&] { return read_device_top1_token(g, output, s.device_argmax, s.vocab_size); }, GE::at("seed_prefill_compute"));
    return std::move(run).result([&] { return GraniteStepOutput{std::move(read.logits), read.top1, read.evidence}; });
}

namespace {

// The graph's texts for either mask form: the CPU takes an f32 mask, the GPU flash attention an f16 one.
constexpr nn::OneTokenGraphLabels reuse_labels(bool flash) {
    return {"reuse_session_start",
            {"granite_reuse_token_id", "reuse_token_id_alloc", "reuse_token_id_input", {"granite_reuse_token_id", "reuse_upload_token_id"}},
            {"granite_reuse_row", "reuse_row_alloc", "reuse_row_input", {"granite_reuse_row", "reuse_upload_row"}},
            {"granite_reuse_position", "reuse_position_alloc", "reuse_position_input", {"granite_reuse_position", "reuse_upload_position"}},
            {"granite_reuse_mask", flash ? "reuse_flash_mask_alloc" : "reuse_mask_alloc", "reuse_mask_input",
             {"granite_reuse_mask", flash ? "reuse_upload_flash_mask" : "reuse_upload_mask"}},
            "reuse_output_top1",
            "reuse_set_output",
            "reuse_prepare_outputs"};
}
// Indexed by the flash flag: false picks the f32 mask's texts, true the f16 one's. The upload
// table keeps the same order.
constexpr nn::OneTokenGraphLabels kReuseLabels[] = {reuse_labels(false), reuse_labels(true)};
// Only the flash form's mask has a build stage; the naive row of p + 1 <= C visible keys always forms.
constexpr nn::OneTokenUploadLabels kReuseUploads[] = {nn::one_token_upload_labels(kReuseLabels[0], "naive Granite reuse mask values"),
                                                      nn::one_token_upload_labels(kReuseLabels[1], "reuse_build_flash_mask")};
// A one-row graph has no last row to select, so that label is null.
constexpr GraniteHeadLabels kReuseHead{"reuse_lm_head_reshape", nullptr, "reuse_lm_head", "reuse_logits_scale"};

// The one-token graph over the resident planes of the session's capacity.
std::expected<nn::OneTokenStep, GE> build_reuse_step(GraniteDecodeSession& s, const nn::OneTokenStepShape& shape, bool flash) {
    const GraniteDecoderConfig& c = s.config;
    const std::uint64_t C = s.resident_capacity;
    assert(s.resident && "resident arena present before building reuse graph");
    // The rotary span is the full capacity, not the current position, because the same graph
    // serves later steps up to row C - 1.
    auto rope = nn::rotary_params(c.head_dim, nn::RotaryPairs::Halves, C, c.rope_theta);
    if (!rope) return std::unexpected(GE::at("reuse_rope_params")(rope.error()));
    return nn::build_one_token_step<GE>(*s.runner, shape, kReuseLabels[flash], &GE::built, [&](nn::GraphBuilder& b, const nn::OneTokenStepInputs& in) {
        ggml_tensor* x = b.scale(b.get_rows(s.token_embedding, in.token, "reuse_token_embedding_lookup"), c.embedding_multiplier, "reuse_embed_scale");
        // Attention spans all C plane rows, which keeps the graph's shape the same at every
        // position. The mask alone hides rows not yet written.
        const nn::LlmDecoderGraphInputs layer_in{x, in.row, in.position, nullptr, nullptr, in.mask, C};
        x = granite_resident_layers(b, s.handles, c, s.resident->layers, layer_in, 1, *rope, kGraniteReuseLayerLabels);
        return std::expected<ggml_tensor*, GE>(granite_logits(b, x, s.handles, c, 1, kReuseHead));
    });
}

}  // namespace

// The token's keys and values go to plane row s.position, so the planes must already hold the rows
// before it. With a capacity of 8, position 7 is the last one accepted and 8 is refused before any
// graph work.
std::expected<GraniteStepOutput, GE> run_granite_reusable_decode_step(GraniteDecodeSession& s, std::uint32_t token) {
    const std::uint64_t p = s.position, C = s.resident_capacity;
    if (p >= C) return std::unexpected(GE::shape(fmt::format("granite decode position {} exceeds resident KV span {}", p, C)));
    const bool flash = granite_gpu_graph(s.runner->backend_kind);
    // The kept graph is compared with this shape, so a change in capacity, output form, node
    // capacity or mask type leads to a rebuild.
    const nn::OneTokenStepShape shape{1, C, s.device_argmax, s.runner->node_capacity, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, nn::OneTokenPrepare::RunnerAllocated};
    // A new arena has dropped the graph; a poisoned one, or one of another shape, is built again.
    if (!s.reuse || !s.reuse->usable_for(shape)) {
        auto step = build_reuse_step(s, shape, flash);
        if (!step) return std::unexpected(std::move(step.error()));
        // The old graph goes only once the new one is complete.
        s.reuse.emplace(std::move(*step));
        // Counts completed builds only, since a failed one has already returned.
        ++s.reuse_builds;
    }
    const std::int32_t id = static_cast<std::int32_t>(token), row = static_cast<std::int32_t>(p);
    // The cached rows plus the token's own: at position 3 with capacity 8, rows 0 to 3 are visible
    // and 4 to 7 are masked.
    const std::uint64_t visible[] = {p + 1};
    auto read = nn::run_one_token_step(*s.reuse, std::span(&id, 1), std::span(&row, 1), visible, s.vocab_size, kReuseUploads[flash]);
    if (!read) {
        const nn::OneTokenStepFailure& f = read.error();
        // A compute failure is reported under its own stage, while the others keep the stage they
        // carry.
        return std::unexpected(f.kind == nn::OneTokenStepFailure::Kind::Compute ? GE::ggml("reuse_compute", f.error.error) : GE::built(f.error));
    }
    return GraniteStepOutput{std::move(read->logits), read->top1, read->evidence};
}

}  // namespace vestral::models::granite_speech
