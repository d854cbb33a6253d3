/*
 * Turns a pack's GGUF metadata into a Qwen3AsrModelConfig, then holds the tensor index to the
 * shapes that configuration implies. The metadata pass comes first because the tensor pass takes
 * its widths and counts from the config. Most expected shapes are gathered as TensorObligation
 * lists for the registry's shape checker, whose failures are translated to Qwen3AsrContractError.
 * The convolution stem and the first decoder gate are read directly, since the configuration holds
 * neither the channel counts nor the decoder FFN width. Both passes report through FirstFailure,
 * so the order of the checks matters to which refusal a caller sees.
 */
#include "models/qwen/pack_contract.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "common/checked_math.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/overloaded.h"
#include "models/qwen_decoder/family_loader.h"

namespace vestral::models::qwen {

namespace {

using E = Qwen3AsrContractError;
using ggml_runtime::format_dims;
using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufTensorIndex;
using qwen_decoder::TensorObligation;
using registry::ExactDims;

// The first two helpers build a bare error for the FirstFailure callbacks; the two after them wrap
// the same error in std::unexpected for functions that return an expected.
E missing_metadata(std::string_view key) { return E{E::MissingMetadataKey{std::string(key)}}; }
E invalid_metadata(std::string_view key, std::string message) { return E{E::InvalidMetadata{std::string(key), std::move(message)}}; }
std::unexpected<E> missing_key(std::string_view key) { return std::unexpected(missing_metadata(key)); }
std::unexpected<E> invalid(std::string_view key, std::string message) { return std::unexpected(invalid_metadata(key, std::move(message))); }

// An integer stored as U32 or U64, or as decimal text (an optional "+", digits only).
std::expected<std::uint64_t, E> read_u64(const GgufMetadata& metadata, std::string_view key) {
    auto it = metadata.values.find(std::string(key));
    if (it == metadata.values.end()) return missing_key(key);
    // A U32 value widens without loss, so callers need not care which integer width the pack was
    // written with.
    if (const auto* v = std::get_if<std::uint32_t>(&it->second.v)) return *v;
    if (const auto* v = std::get_if<std::uint64_t>(&it->second.v)) return *v;
    if (const auto* text = std::get_if<std::string>(&it->second.v)) {
        auto parsed = ggml_runtime::parse_decimal_u64(*text);
        if (!parsed) return invalid(key, fmt::format("cannot parse '{}' as u64: {}", *text, parsed.error()));
        return *parsed;
    }
    // The key exists but holds neither an accepted integer type nor text, and it is reported just
    // like an absent key.
    return missing_key(key);
}

std::expected<std::uint32_t, E> read_u32(const GgufMetadata& metadata, std::string_view key) {
    // The range test has to precede the cast, which would otherwise drop the high bits: 4294967295
    // passes, while 4294967296 is refused instead of becoming 0.
    return and_then(read_u64(metadata, key), [&](std::uint64_t value) -> std::expected<std::uint32_t, E> {
        if (value > std::numeric_limits<std::uint32_t>::max()) return invalid(key, "value does not fit target u32");
        return static_cast<std::uint32_t>(value);
    });
}

// Pairs a metadata key with the config member it fills. The member pointer fixes the type, so only
// u64 fields fit here.
struct SizeKey {
    std::string_view key;
    std::uint64_t Qwen3AsrModelConfig::*field;
};
// This table drives two loops in qwen3_asr_metadata_contract: one reads each key, the other
// refuses a zero. A key added here therefore becomes both required and positive, and its position
// sets when it is read.
constexpr std::array<SizeKey, 14> kSizeKeys{{
    {"qwen3-asr.n_mels", &Qwen3AsrModelConfig::n_mels},
    {"qwen3-asr.n_fft", &Qwen3AsrModelConfig::n_fft},
    {"qwen3-asr.win_length", &Qwen3AsrModelConfig::win_length},
    {"qwen3-asr.hop_length", &Qwen3AsrModelConfig::hop_length},
    {"qwen3-asr.audio.n_layers", &Qwen3AsrModelConfig::audio_n_layers},
    {"qwen3-asr.audio.d_model", &Qwen3AsrModelConfig::audio_d_model},
    {"qwen3-asr.audio.n_heads", &Qwen3AsrModelConfig::audio_n_heads},
    {"qwen3-asr.llm.n_layers", &Qwen3AsrModelConfig::llm_n_layers},
    {"qwen3-asr.llm.d_model", &Qwen3AsrModelConfig::llm_d_model},
    {"qwen3-asr.llm.n_heads", &Qwen3AsrModelConfig::llm_n_heads},
    {"qwen3-asr.llm.n_kv_heads", &Qwen3AsrModelConfig::llm_n_kv_heads},
    {"qwen3-asr.llm.head_dim", &Qwen3AsrModelConfig::llm_head_dim},
    {"qwen3-asr.llm.vocab_size", &Qwen3AsrModelConfig::llm_vocab_size},
    {"qwen3-asr.llm.max_pos", &Qwen3AsrModelConfig::llm_max_positions},
}};

struct TokenKey {
    std::string_view key;
    std::uint32_t Qwen3AsrModelConfig::*field;
};
// Token ids are kept apart from the sizes because they are u32 fields and because 0 is accepted
// for them: the positivity loop runs over kSizeKeys alone.
constexpr std::array<TokenKey, 5> kTokenKeys{{
    {"qwen3-asr.audio_start_token_id", &Qwen3AsrModelConfig::audio_start_token_id},
    {"qwen3-asr.audio_end_token_id", &Qwen3AsrModelConfig::audio_end_token_id},
    {"qwen3-asr.audio_pad_token_id", &Qwen3AsrModelConfig::audio_pad_token_id},
    {"qwen3-asr.eos_token_id", &Qwen3AsrModelConfig::eos_token_id},
    {"qwen3-asr.pad_token_id", &Qwen3AsrModelConfig::pad_token_id},
}};

// The rule of each audio-layer tensor, by suffix, in name order.
enum class AudioRule : std::uint8_t { HiddenVector, AttentionMatrix, HiddenBias, FfnMatrix, FfnBias };
struct AudioSuffix {
    std::string_view suffix;
    AudioRule rule;
};
// Both the tensor contract and qwen_audio_layer_tensor_names walk this table, so a row added or
// removed changes what is checked and what is listed together.
constexpr std::array<AudioSuffix, 16> kAudioLayer{{
    {"attn_norm.weight", AudioRule::HiddenVector}, {"attn_norm.bias", AudioRule::HiddenVector},
    {"attn_q.weight", AudioRule::AttentionMatrix}, {"attn_q.bias", AudioRule::HiddenBias},
    {"attn_k.weight", AudioRule::AttentionMatrix}, {"attn_k.bias", AudioRule::HiddenBias},
    {"attn_v.weight", AudioRule::AttentionMatrix}, {"attn_v.bias", AudioRule::HiddenBias},
    {"attn_out.weight", AudioRule::AttentionMatrix}, {"attn_out.bias", AudioRule::HiddenBias},
    {"ffn_norm.weight", AudioRule::HiddenVector}, {"ffn_norm.bias", AudioRule::HiddenVector},
    {"ffn_up.weight", AudioRule::FfnMatrix}, {"ffn_up.bias", AudioRule::FfnBias},
    {"ffn_down.weight", AudioRule::FfnMatrix}, {"ffn_down.bias", AudioRule::FfnBias},
}};

// Builds the obligation for one audio-layer tensor, with `ad` as the audio hidden size. The
// configuration has no audio FFN width, so the FFN matrices are tied to `ad` by one dimension only
// and the FFN biases just have to be non-empty vectors.
TensorObligation audio_obligation(std::string name, AudioRule rule, std::uint64_t ad) {
    switch (rule) {
        case AudioRule::HiddenVector: return {std::move(name), registry::VectorLen{ad}, "expected audio hidden-size vector"};
        case AudioRule::AttentionMatrix:
            return {std::move(name), registry::Rank2WithDim{ad}, "expected rank-2 audio attention matrix with one dimension = audio hidden size"};
        case AudioRule::HiddenBias: return {std::move(name), registry::VectorLen{ad}, "expected audio hidden-size bias"};
        case AudioRule::FfnMatrix:
            return {std::move(name), registry::Rank2WithDim{ad}, "expected rank-2 audio FFN matrix with one dimension = audio hidden size"};
        case AudioRule::FfnBias: return {std::move(name), registry::NonEmptyVector{}, "expected non-empty audio FFN bias vector"};
    }
    // Reached only for a value outside the five enumerators. Having no default case lets compilers
    // that check enum switches point out a newly added rule.
    return {};
}

std::string audio_layer_name(std::uint64_t layer, std::string_view suffix) { return fmt::format("audio.blk.{}.{}", layer, suffix); }

std::expected<void, E> check_obligations(const GgufTensorIndex& index, const std::vector<TensorObligation>& obligations) {
    // The registry returns an empty optional when all the obligations hold. A failure is a local,
    // mutable variant, so the visitor takes its alternatives by non-const reference and moves the
    // strings out instead of copying them.
    auto failure = registry::check_tensor_shape_contract(index, obligations);
    if (!failure) return {};
    return std::unexpected(std::visit(Overloaded{[](registry::MissingContractTensor& m) { return E{E::MissingTensor{std::move(m.tensor)}}; },
                                                 [](registry::TensorShapeMismatch& m) {
                                                     return E{E::InvalidTensorShape{std::move(m.tensor), std::move(m.actual),
                                                                                    std::move(m.requirement)}};
                                                 }},
                                      *failure));
}

// An exact shape whose mismatch reads "expected [..]".
TensorObligation exact(std::string_view name, std::vector<std::uint64_t> dims) {
    // The message must be built before the next line moves `dims` away; in the other order it
    // would describe a moved-from vector.
    std::string message = "expected " + format_dims(dims);
    return {std::string(name), ExactDims{std::move(dims)}, std::move(message)};
}


std::expected<const ggml_runtime::GgufTensorMetadata*, E> required_tensor(const GgufTensorIndex& index, std::string_view name) {
    // A successful result is never null, so callers dereference it without a further test.
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, name);
    if (entry == nullptr) return std::unexpected(E{E::MissingTensor{std::string(name)}});
    return entry;
}

std::unexpected<E> invalid_shape(const ggml_runtime::GgufTensorMetadata& tensor, std::string message) {
    return std::unexpected(E{E::InvalidTensorShape{tensor.name, format_dims(tensor.dims), std::move(message)}});
}

// A relation between two metadata values, as its refusal reads it.
std::string relation(std::string_view a, std::uint64_t va, std::string_view rel, std::string_view b, std::uint64_t vb) {
    return fmt::format("{}={} must be {} {}={}", a, va, rel, b, vb);
}

// The three 3x3 convolutions: input channels 1, then each one's output; returns the last output.
std::expected<std::uint64_t, E> check_convolution_stem(const GgufTensorIndex& index) {
    // `channels` carries each convolution's output count into the next one's input check. For
    // example, if the first weight is [3, 3, 1, 480], the second has to be [3, 3, 480, n] with n
    // above 0, and the first bias has to be [480].
    std::uint64_t channels = 1;
    for (int n = 1; n <= 3; ++n) {
        auto weight = required_tensor(index, fmt::format("audio.conv.{}.weight", n));
        if (!weight) return std::unexpected(std::move(weight.error()));
        const auto& dims = (*weight)->dims;
        // The rank test comes first so that the four index reads stay in range for a tensor of
        // lower rank. A zero output count is refused because the next stage and the projection
        // width are both built on it.
        if (dims.size() != 4 || dims[0] != 3 || dims[1] != 3 || dims[2] != channels || dims[3] == 0) {
            return invalid_shape(**weight, fmt::format("expected [3, 3, {}, output_channels>0]", channels));
        }
        channels = dims[3];
        // The bias length is tied to the output count just read from the weight, so this check can
        // only follow the update of `channels`.
        if (auto bias = check_obligations(index, {exact(fmt::format("audio.conv.{}.bias", n), {channels})}); !bias) return std::unexpected(std::move(bias.error()));
    }
    return channels;
}

}  // namespace

std::string Qwen3AsrContractError::to_string() const {
    // Each alternative of `kind` needs a matching lambda here, or the visit does not compile. The
    // two tensor errors take their wording from the registry, passing Qwen3Asr as the user.
    return std::visit(
        Overloaded{
            [](const MissingMetadataKey& e) { return fmt::format("qwen3-asr missing required GGUF metadata key '{}'", e.key); },
            [](const InvalidMetadata& e) { return fmt::format("qwen3-asr GGUF metadata '{}' is invalid: {}", e.key, e.message); },
            [](const ArchitectureMismatch& e) {
                return fmt::format("qwen3-asr expected general.architecture='{}', got '{}'", e.expected, e.found);
            },
            [](const MissingTensor& e) { return registry::tensor_contract_missing_text(registry::TensorContractUser::Qwen3Asr, e.tensor); },
            [](const InvalidTensorShape& e) {
                return registry::tensor_contract_mismatch_text(registry::TensorContractUser::Qwen3Asr, {e.tensor, e.shape, e.message});
            },
        },
        kind);
}

std::expected<Qwen3AsrModelConfig, Qwen3AsrContractError> qwen3_asr_metadata_contract(const GgufMetadata& metadata) {
    constexpr std::string_view kArchitecture = kQwen3AsrGgufArchitecture;
    // A missing key gives a null pointer, which becomes an empty view so that the comparisons
    // below can run without touching the pointer.
    const auto* architecture = ggml_runtime::metadata_string_value(metadata, "general.architecture");
    const std::string_view found = architecture ? std::string_view(*architecture) : std::string_view();
    FirstFailure<E> read;
    // When the key is missing, all three conditions hold, since the empty view also differs from
    // the expected name. The order therefore puts the most specific refusal first: missing, then
    // empty, then mismatched.
    read.refuse_if(architecture == nullptr, [] { return missing_metadata("general.architecture"); })
        .refuse_if(found.empty(), [] { return invalid_metadata("general.architecture", "value must be non-empty"); })
        .refuse_if(found != kArchitecture, [&] { return E{E::ArchitectureMismatch{std::string(kArchitecture), std::string(found)}}; });

    Qwen3AsrModelConfig config;
    config.sample_rate = read.then([&] { return read_u32(metadata, "qwen3-asr.sample_rate"); });
    for (const auto& k : kSizeKeys) config.*k.field = read.then([&] { return read_u64(metadata, k.key); });
    for (const auto& k : kTokenKeys) config.*k.field = read.then([&] { return read_u32(metadata, k.key); });
    // Positivity is a separate pass after the reads, so a missing or unreadable key comes ahead of
    // a zero value elsewhere in the pack.
    for (const auto& k : kSizeKeys) read.refuse_if(config.*k.field == 0, [&] { return invalid_metadata(k.key, "value must be greater than 0"); });
    // The relations divide by the counts: they are read only once every count is known to be nonzero.
    if (!read) return std::move(read).failure();
    // The conditions are evaluated as arguments before refuse_if is entered, so a zero divisor has
    // to be excluded by the return above and not by the chain itself. With 16 heads, 8 key/value
    // heads pass, 6 fail the remainder test (16 % 6 = 4) and 32 fail the <= test first. The
    // language model's width is not tied to its head count here, because its head width is a key
    // of its own.
    read.refuse_if(config.audio_d_model % config.audio_n_heads != 0,
                   [&] {
                       return invalid_metadata("qwen3-asr.audio.d_model", relation("qwen3-asr.audio.d_model", config.audio_d_model, "divisible by",
                                                                                  "qwen3-asr.audio.n_heads", config.audio_n_heads));
                   })
        .refuse_if(config.llm_n_kv_heads > config.llm_n_heads,
                   [&] {
                       return invalid_metadata("qwen3-asr.llm.n_kv_heads", relation("qwen3-asr.llm.n_kv_heads", config.llm_n_kv_heads, "<=",
                                                                                   "qwen3-asr.llm.n_heads", config.llm_n_heads));
                   })
        .refuse_if(config.llm_n_heads % config.llm_n_kv_heads != 0, [&] {
            return invalid_metadata("qwen3-asr.llm.n_heads", relation("qwen3-asr.llm.n_heads", config.llm_n_heads, "divisible by",
                                                                     "qwen3-asr.llm.n_kv_heads", config.llm_n_kv_heads));
        });
    return std::move(read).result(config);
}

// Passed as a function to build_qwen_decoder_contract, which gets the tensor names through it.
// kQwen3AsrDecoderBinding refers to the same underlying naming function, so a change of naming
// scheme has to reach both places.
qwen_decoder::QwenLayerNameSet qwen3_asr_layer_name_set(std::uint64_t layer) {
    return qwen_decoder::gguf_block_layer_names_qk_norm(layer);
}

std::vector<std::string> qwen_audio_layer_tensor_names(std::uint64_t layer) {
    std::vector<std::string> names;
    // The names follow the table's order; for layer 2 the first is "audio.blk.2.attn_norm.weight".
    for (const auto& s : kAudioLayer) names.push_back(audio_layer_name(layer, s.suffix));
    return names;
}

std::expected<qwen_decoder::QwenDecoderContract, Qwen3AsrContractError> qwen3_asr_decoder_tensor_contract(
    const GgufTensorIndex& index, const Qwen3AsrModelConfig& config, std::optional<std::string_view> output_weight) {
    using Contract = std::expected<qwen_decoder::QwenDecoderContract, E>;
    // The configuration has no decoder FFN width, so it is taken from layer 0's gate matrix and
    // then used for the whole decoder geometry. With d_model 1024, a gate of [1024, 3072] gives an
    // FFN width of 3072.
    return and_then(required_tensor(index, "blk.0.ffn_gate.weight"), [&](const ggml_runtime::GgufTensorMetadata* gate) -> Contract {
        const auto& dims = gate->dims;
        // The order of the dimensions matters: a transposed gate is refused, as its first
        // dimension would be the FFN width. The rank test guards the read of dims[0] here and of
        // dims[1] below.
        if (dims.size() != 2 || dims[0] != config.llm_d_model) {
            return invalid_shape(*gate, fmt::format("expected ordered ggml [d_model, ffn_dim] with d_model={}", config.llm_d_model));
        }
        const qwen_decoder::QwenDecoderContractGeometry geometry{config.llm_n_layers, config.llm_d_model,  config.llm_n_heads,
                                                                 config.llm_n_kv_heads, config.llm_head_dim, dims[1],
                                                                 config.llm_vocab_size};
        auto contract = qwen_decoder::build_qwen_decoder_contract(geometry, qwen3_asr_layer_name_set,
                                                                  {"output_norm.weight", "token_embd.weight", output_weight},
                                                                  qwen_decoder::QwenDecoderFamily::Qwen3);
        // The builder reports plain text, so a geometry it rejects is attached to the gate tensor,
        // whichever value caused the rejection.
        if (!contract) return invalid_shape(*gate, std::move(contract.error()));
        return *contract;
    });
}

// Checks the audio and decoder tensors but returns only the decoder contract; the audio side
// contributes nothing beyond success or failure.
std::expected<qwen_decoder::QwenDecoderContract, Qwen3AsrContractError> qwen3_asr_tensor_contract(const GgufTensorIndex& index,
                                                                                                 const Qwen3AsrModelConfig& config,
                                                                                                 std::optional<std::string_view> output_weight) {
    const std::uint64_t ad = config.audio_d_model;
    // A real-input transform of n_fft samples has n_fft / 2 + 1 distinct frequency bins, so 400
    // gives 201. The filter table must then be [n_mels, 201].
    const std::uint64_t bins = config.n_fft / 2 + 1;
    const std::vector<TensorObligation> frontend{
        {"audio.mel_filters", ExactDims{{config.n_mels, bins}}, fmt::format("expected [{} x {}] from metadata", config.n_mels, bins)},
        exact("audio.mel_window", {config.win_length})};
    FirstFailure<E> check;
    check.take(check_obligations(index, frontend));
    // The last convolution's output count is known only from the pack, and the projection width
    // below depends on it.
    const std::uint64_t c3 = check.then([&] { return check_convolution_stem(index); });
    // The row formula below subtracts 1, so 0 mel bins would wrap around to a huge count. At the
    // upper end, from the u64 maximum minus 1 onward, adding the two padding rows of the first
    // convolution would no longer fit in 64 bits.
    check.refuse_if(config.n_mels == 0 || config.n_mels >= std::numeric_limits<std::uint64_t>::max() - 1, [&] {
        return invalid_metadata("qwen3-asr.n_mels", fmt::format("qwen3-asr.n_mels={} cannot pass three kernel-3 stride-2 convolution stages", config.n_mels));
    });
    // Rows left after three kernel-3, stride-2, padding-1 convolutions.
    const std::uint64_t rows = (config.n_mels - 1) / 8 + 1;
    // The projection input is the channels times the remaining mel rows, flattened. Each stage
    // halves the rows and rounds up, so 100 mel bins go 50, 25, 13, matching 99 / 8 + 1 = 13; with
    // 480 channels the width is 6240.
    const auto width = checked_mul(c3, rows);
    check.refuse_if(!width, [] { return invalid_metadata("qwen3-asr.n_mels", "audio convolution projection width overflow"); });

    // The list is built even when the product overflowed, so value_or supplies a placeholder 0;
    // the refusal for that case is already recorded above.
    std::vector<TensorObligation> head{exact("audio.conv_out.weight", {width.value_or(0), ad})};
    // This bias is optional: a pack without it passes, but when present it must have the audio
    // hidden size as its length.
    if (ggml_runtime::find_gguf_tensor_entry(index, "audio.conv_out.bias") != nullptr) head.push_back(exact("audio.conv_out.bias", {ad}));
    // The two projections lead from the audio width to the language model's: proj1 keeps the audio
    // hidden size, and proj2 ends in llm_d_model, the width of the decoder's embeddings.
    head.insert(head.end(), {exact("audio.ln_post.weight", {ad}), exact("audio.ln_post.bias", {ad}), exact("audio.proj1.bias", {ad}),
                             exact("audio.proj1.weight", {ad, ad}), exact("audio.proj2.weight", {ad, config.llm_d_model}),
                             exact("audio.proj2.bias", {config.llm_d_model})});
    check.then([&] { return check_obligations(index, head); });

    const auto contract = check.then([&] { return qwen3_asr_decoder_tensor_contract(index, config, output_weight); });
    // This step fails with plain text and no tensor to name, so the error carries a fixed label
    // and an empty shape in their place.
    auto obligations = check.then([&] { return qwen_decoder::qwen_decoder_contract_obligations(contract); },
                                  [](std::string message) { return E{E::InvalidTensorShape{"<decoder contract>", "[]", std::move(message)}}; });
    // The audio layers are appended to the decoder's obligations so that one call checks both,
    // with the decoder's entries first. Testing `check` in the loop condition skips the work once
    // an earlier step has been refused.
    for (std::uint64_t layer = 0; check && layer < config.audio_n_layers; ++layer) {
        for (const auto& s : kAudioLayer) obligations.push_back(audio_obligation(audio_layer_name(layer, s.suffix), s.rule, ad));
    }
    check.then([&] { return check_obligations(index, obligations); });
    return std::move(check).result(contract);
}

}  // namespace vestral::models::qwen
