#pragma once
// One whole-decoder graph as every graph of a runtime builds it: its inputs (the rows the layers
// read: hidden rows, or token ids gathered from the device token embedding with audio rows put
// over their positions; each new row's plane row and RoPE position; the f16 mask), the layers
// over them and the upload of the inputs. A pass runs
// one such graph on the runner: new rows at the positions after the ones each sequence holds, over
// host history its fill uploads or over a decode graph's resident planes the layers write into.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "ggml_runtime/input_upload.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "nn/resident_kv.h"

namespace vestral::models::qwen_decoder {

// One graph kind's input names, "qwen_llm_<kind>_<input>": static texts, as a refusal keeps its
// tensor's name. The kind labels the graph's steps (callers see the graph error alone).
struct PassNames {
    const char *kind, *hidden, *token_ids, *audio_rows, *row_map, *row_index, *position, *mask, *key_history, *value_history;
};
#define VESTRAL_QWEN_PASS_NAMES(kind)                                                                                            \
    PassNames {                                                                                                                  \
        kind, "qwen_llm_" kind "_hidden", "qwen_llm_" kind "_token_ids", "qwen_llm_" kind "_audio_rows", "qwen_llm_" kind "_row_map", \
            "qwen_llm_" kind "_row_index", "qwen_llm_" kind "_position", "qwen_llm_" kind "_self_mask", "qwen_llm_" kind "_key_history", \
            "qwen_llm_" kind "_value_history"                                                                                    \
    }
inline constexpr PassNames kPrefillPass = VESTRAL_QWEN_PASS_NAMES("prefill");
inline constexpr PassNames kStepPass = VESTRAL_QWEN_PASS_NAMES("whole");
inline constexpr PassNames kResidentPass = VESTRAL_QWEN_PASS_NAMES("prefill_resident");
inline constexpr PassNames kReusePass = VESTRAL_QWEN_PASS_NAMES("reuse");
inline constexpr PassNames kDevicePromptPass = VESTRAL_QWEN_PASS_NAMES("device_prompt");
#undef VESTRAL_QWEN_PASS_NAMES

// `token_count` new rows of each of `n_seq` sequences over `span` plane rows (none: the rows the
// layers read, alone), from hidden rows or from token ids with `audio_count` audio rows.
struct PassShape {
    std::uint64_t token_count = 0, n_seq = 1, span = 0;
    bool tokens = false;
    std::uint64_t audio_count = 0;
};

struct PassInputs {
    const PassNames* names = nullptr;
    ggml_tensor* hidden_input = nullptr;
    ggml_tensor* token_ids_input = nullptr;
    ggml_tensor* audio_rows = nullptr;  // with the row map, when there are audio rows
    ggml_tensor* row_map = nullptr;
    ggml_tensor* rows = nullptr;  // [d_model, rows]: what the layers read
    ggml_tensor* row_index = nullptr;
    ggml_tensor* position = nullptr;
    ggml_tensor* mask = nullptr;
};
PassInputs declare_pass_inputs(ggml_runtime::GraphBuilder& b, const QwenDecoderRuntime& runtime, const PassNames& names,
                               const PassShape& shape);

// The inputs and the layers, writing into `resident` planes or, without them, over history inputs of their own.
struct PassGraph {
    PassInputs inputs;
    nn::LlmDecoderLayersOutput stack;
};
PassGraph build_pass_graph(ggml_runtime::GraphBuilder& b, const QwenDecoderRuntime& runtime, const PassNames& names,
                           const PassShape& shape, const nn::LlmDecoderLayerSpec& spec, const nn::ResidentKvCache* resident);

// Values of the declared inputs; the positions fill both the row index and the position.
struct PassValues {
    std::span<const float> hidden;
    std::span<const std::int32_t> token_ids;
    std::span<const float> audio_rows;
    std::span<const std::int32_t> row_map;
    std::span<const std::int32_t> positions;
    std::span<const std::uint16_t> mask;
};
ggml_runtime::UploadResult upload_pass_inputs(ggml_runtime::RunnerGraph& graph, const PassInputs& inputs, const PassValues& values);

// Fills one layer's history inputs once the graph is built.
using HistoryFill = std::function<std::expected<void, GgmlCpuGraphError>(ggml_runtime::RunnerGraph&, std::uint64_t layer,
                                                                         ggml_tensor* key, ggml_tensor* value)>;
// What a pass reads back of the final hidden rows.
enum class PassReadBack : std::uint8_t { AllRows, LastRow, OneValue };

struct DecoderPass {
    const PassNames* names;
    PassShape shape;
    std::uint64_t history = 0;  // every sequence's new rows sit at history + t
    PassValues rows;            // the rows' values; positions and mask are made here
    float rope_base = 0;
    const nn::ResidentKvCache* resident = nullptr;
    HistoryFill fill;  // without resident planes
    bool export_kv = false;
    PassReadBack read_back = PassReadBack::AllRows;
    bool allocation_profile = false;
};
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> run_decoder_pass(QwenDecoderRuntime& runtime, const DecoderPass& pass);

}  // namespace vestral::models::qwen_decoder
