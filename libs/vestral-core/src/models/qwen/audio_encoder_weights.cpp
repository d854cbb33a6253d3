/*
 * Loads the audio encoder's weights from a GGUF tensor index, checks their shapes against the
 * configuration and one another, and tallies the host bytes they keep. The tensors outside the
 * layers are read first, because the third convolution's channel count sets the width expected of
 * the flattened projection; the layers follow one by one. Lookups go through require, or through
 * look_up where a tensor may be absent. The first failure is what the caller gets, never a partly
 * filled set.
 */
#include "models/qwen/audio_encoder_weights.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "models/qwen/pack_contract.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::qwen {

namespace {

using AE = QwenAudioEncoderError;
std::unexpected<AE> audio_fail(auto kind) { return std::unexpected(AE{std::move(kind)}); }

enum class Held : std::uint8_t { Values, Named };

// An empty optional means the index has no such tensor, which the caller judges; an error means
// the tensor is listed but its values could not be read.
std::expected<std::optional<QwenAudioWeight>, AE> look_up(const ggml_runtime::GgufTensorReader& reader, const std::string& name, Held held) {
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(*reader.index, name);
    if (entry == nullptr) return std::optional<QwenAudioWeight>();
    QwenAudioWeight w{name, entry->dims, {}};
    if (held == Held::Values) {
        auto values = ggml_runtime::read_gguf_tensor_values(reader, name, entry->dims);
        if (!values) return audio_fail(AE::TensorRead{name, values.error().message});
        w.values = std::move(*values);
    }
    return std::optional(std::move(w));
}

std::expected<QwenAudioWeight, AE> require(const ggml_runtime::GgufTensorReader& reader, const std::string& name, Held held) {
    return and_then(look_up(reader, name, held), [&](std::optional<QwenAudioWeight> w) -> std::expected<QwenAudioWeight, AE> {
        if (!w) return audio_fail(AE::InvalidShape{name, "[]", "required tensor is missing"});
        return std::move(*w);
    });
}

std::unexpected<AE> bad_shape(const QwenAudioWeight& w, std::string message) {
    return audio_fail(AE::InvalidShape{w.name, qwen_audio_shape_text(w.shape), std::move(message)});
}

// A weight of an expected shape: [n] for a vector, [a, b] for a matrix.
struct ShapeRule {
    const QwenAudioWeight* weight;
    std::vector<std::uint64_t> shape;
};

// The first weight whose shape is not its rule's.
std::expected<void, AE> expect_shapes(const std::vector<ShapeRule>& rules) {
    for (const ShapeRule& r : rules) {
        if (r.weight->shape != r.shape) return bad_shape(*r.weight, "expected " + qwen_audio_shape_text(r.shape));
    }
    return {};
}

std::expected<QwenAudioEncoderLayerWeights, AE> load_layer(const ggml_runtime::GgufTensorReader& reader, std::uint64_t layer, std::uint64_t d) {
    // names and slots run in the same order, and qwen_audio_layer_matrix goes by the same index:
    // slot 2 is q_weight, a matrix, and slot 3 its bias, a vector. Reordering one list alone would
    // load tensors into the wrong members.
    const std::vector<std::string> names = qwen_audio_layer_tensor_names(layer);
    QwenAudioEncoderLayerWeights l;
    const auto slots = qwen_audio_layer_slots(l);
    FirstFailure<AE> load;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        *slots[i] = load.then([&] { return require(reader, names[i], qwen_audio_layer_matrix(i) ? Held::Named : Held::Values); });
    }
    // The feed-forward width is not in the config, so it comes from ffn_up_weight, and ffn_up_bias
    // and ffn_down_weight have to agree with it. A shape of fewer than two dims gives 0 here
    // rather than an index past its end, and then fails its [d, f] rule.
    const std::uint64_t f = l.ffn_up_weight.shape.size() > 1 ? l.ffn_up_weight.shape[1] : 0;
    load.then([&] {
        return expect_shapes({{&l.attn_norm_weight, {d}}, {&l.attn_norm_bias, {d}}, {&l.q_weight, {d, d}},     {&l.q_bias, {d}},
                              {&l.k_weight, {d, d}},       {&l.k_bias, {d}},         {&l.v_weight, {d, d}},     {&l.v_bias, {d}},
                              {&l.out_weight, {d, d}},     {&l.out_bias, {d}},       {&l.ffn_norm_weight, {d}}, {&l.ffn_norm_bias, {d}},
                              {&l.ffn_up_weight, {d, f}},  {&l.ffn_up_bias, {f}},    {&l.ffn_down_weight, {f, d}}, {&l.ffn_down_bias, {d}}});
    });
    return std::move(load).result(std::move(l));
}

// Counts capacity and not size, in element widths of 1, 8 and 4 bytes. A bias of 8 floats with
// exact capacities adds 8 bytes of shape and 32 of values besides its name; a named matrix adds
// nothing for values.
void add_record(RetainedByteTally& sum, std::string_view part, const QwenAudioWeight& w) {
    for (auto [capacity, width] : {std::pair<std::uint64_t, std::uint64_t>{w.name.capacity(), 1}, {w.shape.capacity(), 8}, {w.values.capacity(), 4}}) {
        sum.add_capacity(part, capacity, width);
    }
}

}  // namespace

std::string qwen_audio_shape_text(const std::vector<std::uint64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, " x ")); }

// std::visit needs an overload for every alternative of kind, so an error type added to the
// variant does not compile until it has its text here.
std::string QwenAudioEncoderError::to_string() const {
    struct Display {
        std::string operator()(const TensorRead& e) const { return fmt::format("qwen3-asr audio encoder could not read GGUF tensor '{}': {}", e.tensor, e.cause); }
        std::string operator()(const InvalidShape& e) const {
            return fmt::format("qwen3-asr audio encoder tensor '{}' has invalid shape {}: {}", e.tensor, e.shape, e.message);
        }
        std::string operator()(const MelFeaturesInvalid& e) const { return "qwen3-asr audio encoder mel features are invalid: " + e.message; }
        std::string operator()(const GraphConstruction& e) const {
            return fmt::format("qwen3-asr audio encoder graph construction failed at '{}': {}", e.step, e.cause);
        }
        std::string operator()(const GraphExecution& e) const { return "qwen3-asr audio encoder graph execution failed: " + e.message; }
        std::string operator()(const ShapeOverflow&) const { return "qwen3-asr audio encoder shape overflowed"; }
    };
    return std::visit(Display{}, kind);
}

std::expected<QwenAudioEncoderWeights, QwenAudioEncoderError> load_qwen_audio_encoder_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                              const QwenAudioEncoderConfig& config) {
    QwenAudioEncoderWeights w;
    // The null slot marks the one tensor that may be absent: it goes through look_up into the
    // optional conv_out_bias, while the others are required.
    const std::pair<QwenAudioWeight*, const char*> fixed[] = {
        {&w.conv1_weight, "audio.conv.1.weight"},   {&w.conv1_bias, "audio.conv.1.bias"},     {&w.conv2_weight, "audio.conv.2.weight"},
        {&w.conv2_bias, "audio.conv.2.bias"},       {&w.conv3_weight, "audio.conv.3.weight"}, {&w.conv3_bias, "audio.conv.3.bias"},
        {&w.conv_out_weight, "audio.conv_out.weight"}, {nullptr, "audio.conv_out.bias"},      {&w.post_norm_weight, "audio.ln_post.weight"},
        {&w.post_norm_bias, "audio.ln_post.bias"},  {&w.proj1_weight, "audio.proj1.weight"},  {&w.proj1_bias, "audio.proj1.bias"},
        {&w.proj2_weight, "audio.proj2.weight"},    {&w.proj2_bias, "audio.proj2.bias"},
    };
    FirstFailure<AE> load;
    for (const auto& [slot, name] : fixed) {
        const std::string_view n = name;
        const bool matrix = n == "audio.conv_out.weight" || n == "audio.proj1.weight" || n == "audio.proj2.weight";
        if (slot == nullptr) {
            w.conv_out_bias = load.then([&] { return look_up(reader, name, Held::Values); });
        } else {
            *slot = load.then([&] { return require(reader, name, matrix ? Held::Named : Held::Values); });
        }
    }
    // The code below indexes shapes, which are filled only when every required tensor was found.
    if (!load) return std::move(load).failure();
    // shape[3] is read next, so the rank is checked first. In ggml order a kernel is [width,
    // height, in, out], which makes shape[3] the output channels its bias has to match.
    for (const QwenAudioWeight* kernel : {&w.conv1_weight, &w.conv2_weight, &w.conv3_weight}) {
        if (kernel->shape.size() != 4) return bad_shape(*kernel, "expected rank-4 conv2d kernel");
    }
    load.take(expect_shapes({{&w.conv1_bias, {w.conv1_weight.shape[3]}}, {&w.conv2_bias, {w.conv2_weight.shape[3]}},
                             {&w.conv3_bias, {w.conv3_weight.shape[3]}}}));
    const std::uint64_t d = config.d_model;
    // Three stride-2 steps, each rounding up, divide the mel count by 8: 128 gives (127 >> 3) + 1
    // = 16, and 100 gives 12 + 1 = 13, just as 100, 50, 25, 13 does.
    w.frequency_rows = ((config.n_mels - 1) >> 3) + 1;
    w.channels = w.conv3_weight.shape[3];
    std::uint64_t flat = 0;
    // flat holds the wrapped product on overflow, so the failure is recorded before the rules that
    // use it are checked.
    load.refuse_if(__builtin_mul_overflow(w.channels, w.frequency_rows, &flat), [] { return AE{AE::ShapeOverflow{}}; });
    std::vector<ShapeRule> head{{&w.conv_out_weight, {flat, d}}};
    if (w.conv_out_bias) head.push_back({&*w.conv_out_bias, {d}});
    head.insert(head.end(), {{&w.post_norm_weight, {d}}, {&w.post_norm_bias, {d}}, {&w.proj1_weight, {d, d}}, {&w.proj1_bias, {d}},
                             {&w.proj2_weight, {d, config.output_width}}, {&w.proj2_bias, {config.output_width}}});
    load.then([&] { return expect_shapes(head); });
    // n_layers comes from the configuration, so no space is reserved for it once a check has
    // failed.
    if (load) w.layers.reserve(config.n_layers);
    for (std::uint64_t i = 0; load && i < config.n_layers; ++i) {
        auto layer = load.value([&] { return load_layer(reader, i, d); });
        if (layer) w.layers.push_back(std::move(*layer));
    }
    return std::move(load).result(std::move(w));
}

// The fixed tensors are listed by hand: one added to QwenAudioEncoderWeights has to be added here
// too, or its bytes go uncounted.
std::expected<std::uint64_t, std::string> quote_qwen_audio_encoder(const QwenAudioEncoderWeights& w) {
    RetainedByteTally sum;
    for (const QwenAudioWeight* r : {&w.conv1_weight, &w.conv1_bias, &w.conv2_weight, &w.conv2_bias, &w.conv3_weight, &w.conv3_bias,
                                     &w.conv_out_weight, &w.post_norm_weight, &w.post_norm_bias, &w.proj1_weight, &w.proj1_bias,
                                     &w.proj2_weight, &w.proj2_bias}) {
        add_record(sum, "qwen audio encoder tensor", *r);
    }
    if (w.conv_out_bias) add_record(sum, "qwen audio encoder conv-out bias", *w.conv_out_bias);
    sum.add_capacity("qwen audio encoder layers", w.layers.capacity(), sizeof(QwenAudioEncoderLayerWeights));
    for (const auto& l : w.layers) {
        for (const QwenAudioWeight* r : qwen_audio_layer_slots(l)) add_record(sum, "qwen audio encoder layer tensor", *r);
    }
    return sum.total();
}

}  // namespace vestral::models::qwen
