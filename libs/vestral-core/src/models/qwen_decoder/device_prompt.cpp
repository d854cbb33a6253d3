/*
 * Builds the embedding rows of a speech prompt in one graph on a device backend and reads them
 * back as floats. Ids and audio positions are checked first and turned into i32 ids and a row map,
 * then the graph is declared, its inputs are uploaded, and the computed rows are read back. One
 * GraphRun carries a refusal through all these steps, so the order of the checks decides which
 * error a caller sees. The position check and the value conversion use no decoder state.
 */
#include "models/qwen_decoder/device_prompt.h"

#include <algorithm>

#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/graph_refusal.h"
#include "models/qwen_decoder/layer_spec.h"
#include "models/qwen_decoder/pass_graph.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

bool audio_positions_valid(std::span<const std::uint64_t> positions, std::uint64_t audio_rows, std::uint64_t token_count) {
    if (positions.size() != audio_rows) return false;
    // Strict increase also rules out duplicates, so no two audio rows claim one prompt row: with 5
    // tokens {2, 3} passes, while {3, 3} and {2, 5} fail.
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] >= token_count || (i > 0 && positions[i] <= positions[i - 1])) return false;
    }
    return true;
}

SplicedPromptValues spliced_prompt_values(GraphRun& run, std::span<const std::uint32_t> token_ids, std::span<const std::uint64_t> audio_positions,
                                          const char* id_refusal, const char* audio_refusal) {
    SplicedPromptValues v{run.take([&] { return graph_i32_values(token_ids, id_refusal); }), {}};
    // Run for its range check only: the converted positions are dropped, since the row map carries
    // them.
    run.take([&] { return graph_i32_values(audio_positions, audio_refusal); });
    // The last loop indexes `row_map` by position without a check, so a run already refused, for
    // instance over invalid positions, has to leave here with the map empty.
    if (!run) return v;
    const std::uint64_t token_count = token_ids.size();
    v.row_map.resize(token_count);
    for (std::uint64_t i = 0; i < token_count; ++i) v.row_map[i] = static_cast<std::int32_t>(i);
    // With 5 tokens and positions {1, 2} the map ends as {0, 5, 6, 3, 4}: rows 1 and 2 come from
    // the audio rows that follow the five embedding rows.
    for (std::size_t k = 0; k < audio_positions.size(); ++k) v.row_map[audio_positions[k]] = static_cast<std::int32_t>(token_count + k);
    return v;
}

namespace {

// The prompt's refusals, in order, before its graph starts, and its graph values.
SplicedPromptValues admitted_prompt_values(GraphRun& run, const QwenDecoderRuntime& rt, std::span<const std::uint32_t> token_ids,
                                           std::uint64_t audio_values, std::span<const std::uint64_t> audio_positions) {
    const std::uint64_t d = rt.geometry.d_model;
    refuse_unsupported_if(run, token_ids.empty(), "whole-decoder device prompt materialization requires at least one token");
    refuse_unsupported_if(run, std::ranges::any_of(token_ids, [&](std::uint32_t id) { return id >= rt.device_token_rows; }),
                          "whole-decoder device prompt token id exceeds vocabulary");
    // Comes before the position check because the division there drops a remainder: at width 4, 10
    // values would count as 2 rows.
    refuse_unsupported_if(run, audio_values % d != 0, "whole-decoder device prompt audio row width mismatch");
    refuse_unsupported_if(run, !audio_positions_valid(audio_positions, audio_values / d, token_ids.size()),
                          "whole-decoder device prompt audio positions are invalid");
    return spliced_prompt_values(run, token_ids, audio_positions, "whole-decoder device prompt token id exceeds i32",
                                 "whole-decoder device prompt audio index exceeds i32");
}

}  // namespace

std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> materialize_device_prompt(
    QwenDecoderRuntime& rt, std::span<const std::uint32_t> token_ids, std::span<const float> audio_rows,
    std::span<const std::uint64_t> audio_positions) {
    if (rt.device_token_embedding == nullptr || rt.runner.backend_kind == GraphBackendKind::Cpu) return std::nullopt;
    const std::uint64_t d = rt.geometry.d_model, count = token_ids.size(), audio_count = audio_rows.size() / d;
    GraphRun run;
    const SplicedPromptValues values = admitted_prompt_values(run, rt, token_ids, audio_rows.size(), audio_positions);
    auto started = run.value([&] { return start_graph(rt.runner); }, as_unsupported);
    if (!started) return std::move(run).failure();
    GraphBuilder b(*started);
    const PassInputs in = declare_pass_inputs(b, rt, kDevicePromptPass, {count, 1, 0, true, audio_count});
    b.set_output(in.rows, kDevicePromptPass.kind);
    run.take(b.status(), without_label);
    run.take([&] { return upload_pass_inputs(*started, in, {{}, values.ids, audio_rows, values.row_map}); });
    // Counted in floats: 5 tokens of width 4 read back 20. Audio rows add nothing, since they
    // replace token rows.
    std::uint64_t width = 0;
    refuse_unsupported_if(run, __builtin_mul_overflow(count, d, &width), "whole-decoder device prompt output width overflow");
    auto out = run.take([&] { return compute_graph_output(*started, in.rows, width); });
    return std::move(run).result([&] { return std::optional<std::vector<float>>(std::move(out.values)); });
}

}  // namespace vestral::models::qwen_decoder
