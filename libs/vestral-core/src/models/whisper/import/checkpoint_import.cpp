/*
 * Converts a checkpoint folder (config.json, tokenizer, model.safetensors) into one runtime pack.
 * The request, config, tokenizer and weights are checked against each other first, since that
 * needs only names and shapes, and the tensors are converted after that. A tensor's name, rank and
 * row length choose its stored form: quantized blocks, f16, or the source bytes unchanged. The
 * converted tensors are held in memory together and written in one call at the end, so a refusal
 * before that call leaves no pack behind.
 */
#include "models/whisper/import/checkpoint_import.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "arch/builtin_inventory.h"
#include "common/checked_math.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/file_io.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "models/whisper/import/tokenizer_import.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/pack_tensor_names.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::whisper {

namespace {

namespace fs = std::filesystem;
using pack_import::ImportQuantization;
using pack_import::LocalSourceImportError;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using Dims = std::vector<std::uint64_t>;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

// A POSIX path is a byte string that need not be UTF-8, so it passes through a lossy conversion
// before it enters an error message.
std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

// A name without a dot is its own last segment; "a.b.weight" gives "weight".
std::string_view last_segment(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The callers here pass parts with a dot at both ends, so a match covers whole segments:
// ".self_attn.q_proj." is not found in "self_attn_layer_norm.weight".
bool contains_any(std::string_view name, std::initializer_list<std::string_view> parts) {
    for (auto part : parts) {
        if (name.find(part) != std::string_view::npos) return true;
    }
    return false;
}

bool is_feed_forward_weight(std::string_view name) { return name.ends_with(".fc1.weight") || name.ends_with(".fc2.weight"); }

// Lies outside the "model.decoder.layers." prefix, so the tests below compare it by its full name.
constexpr std::string_view kOutputProjection = "model.decoder.output_projection.weight";
constexpr std::string_view kTokenEmbedding = "model.decoder.embed_tokens.weight";

// Biases fail on the last segment and layer norm weights fail on the projection list, so neither
// is ever quantized. "model.encoder.layers.0.fc1.weight" passes, "model.encoder.layers.0.fc1.bias"
// does not.
bool is_encoder_linear(std::string_view name) {
    if (!name.starts_with("model.encoder.layers.") || last_segment(name) != "weight") return false;
    return contains_any(name, {".self_attn.q_proj.", ".self_attn.k_proj.", ".self_attn.v_proj.", ".self_attn.out_proj."}) ||
           is_feed_forward_weight(name);
}

// Cross-attention is accepted under two spellings, encoder_attn and cross_attn; dropping one would
// send such weights down the plain copy path without an error.
bool is_decoder_linear(std::string_view name) {
    if (name == kOutputProjection) return true;
    if (!name.starts_with("model.decoder.layers.") || last_segment(name) != "weight") return false;
    return contains_any(name, {".self_attn.q_proj.", ".self_attn.k_proj.", ".self_attn.v_proj.", ".self_attn.out_proj.",
                               ".encoder_attn.q_proj.", ".encoder_attn.k_proj.", ".encoder_attn.v_proj.", ".encoder_attn.out_proj.",
                               ".cross_attn.q_proj.", ".cross_attn.k_proj.", ".cross_attn.v_proj.", ".cross_attn.out_proj."}) ||
           is_feed_forward_weight(name);
}

// Tensors that become f16 whatever float type the checkpoint has. By the time
// whisper_import_tensor asks, the token embedding and the output projection have been handled by
// name, so the ones that pass there are the two convolution kernels and decoder layer weights that
// were not quantized.
bool is_runtime_half(std::string_view name) {
    return name == kTokenEmbedding || name == "model.encoder.conv1.weight" || name == "model.encoder.conv2.weight" ||
           (is_decoder_linear(name) && name != kOutputProjection);
}

// Safetensors lists the slowest axis first, ggml the fastest. Only the label turns round, the
// values stay where they are: [1536, 384] becomes [384, 1536], so element 0 is the row length.
Dims reversed(const Dims& shape) { return {shape.rbegin(), shape.rend()}; }

// Encoder weights and rows that are not whole K-blocks take Q8_0.
GgufPackTensorType quantized_type_for(ImportQuantization mode, bool encoder, std::uint64_t row) {
    // A K-block spans 256 values and a Q8_0 block 32. A decoder row of 1280 is five K-blocks and
    // takes the requested type; a row of 384 leaves 128 over and takes Q8_0. The caller has
    // already made sure that the row is a multiple of 32.
    return encoder || row % 256 != 0 ? GgufPackTensorType::Q8_0 : pack_import::quantized_import_type(mode);
}

std::expected<OwnedPackTensor, LocalSourceImportError> quantized(const pack_import::MappedSafetensorsFile& file, const pack_import::SafetensorsTensorEntry& t,
                                                                 ImportQuantization mode, Dims pack_shape, GgufPackTensorType type) {
    // The overflow test comes before the comparison because a wrapped product could happen to
    // equal the entry's real count.
    const auto count = checked_element_count(pack_shape);
    if (!count) return import_refusal(fmt::format("tensor '{}' element-count overflow for dims {}", t.name, ggml_runtime::format_dims(pack_shape)));
    const std::uint64_t values = pack_import::safetensors_element_count(t);
    if (values != *count) {
        return import_refusal(fmt::format("Whisper local-source GGUF import quantization tensor '{}' decoded {} values but expected {}", t.name, values, *count));
    }
    // The quantizer's error says nothing of this import, so the callback adds the tensor, mode and
    // type. The type can differ from the mode, since quantized_type_for may fall back to Q8_0,
    // hence both are shown.
    auto bytes = pack_import::quantize_entry(file, t, type, pack_shape, [&](const ggml_runtime::GgufWriteError& error) {
        return LocalSourceImportError::text(fmt::format("Whisper local-source GGUF import quantization failed for tensor '{}' (mode {}, tensor_type {}): {}", t.name,
                                                        pack_import::import_quantization_name(mode), ggml_runtime::pack_tensor_type_name(type), error.message));
    });
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return OwnedPackTensor{t.name, std::move(pack_shape), std::move(*bytes), type};
}

constexpr const char* kOverflowText = "tensor '{}' element-count overflow for dims {}";

// The tensor's values as f16 bytes under `pack_dims`; `overflow` formats the name and dims of a
// shape whose count overflows, `what` begins the text of a count that differs.
std::expected<OwnedPackTensor, LocalSourceImportError> halves_of(const pack_import::MappedSafetensorsFile& file, const pack_import::SafetensorsTensorEntry& t,
                                                                 const char* overflow, std::string_view what, Dims pack_dims) {
    // The count is taken from t.shape, not from pack_dims, so a caller must pass dims with the
    // same product; those here pass the shape itself or its reversal.
    return and_then(pack_import::read_safetensors_f16_bytes(file, t),
                    [&](std::vector<unsigned char> halves) -> std::expected<OwnedPackTensor, LocalSourceImportError> {
                        const auto count = checked_element_count(t.shape);
                        // The format string is chosen at run time, so the compiler cannot check
                        // it: it may use at most two arguments, the name and then the dims, or
                        // formatting throws.
                        if (!count) return import_refusal(fmt::format(fmt::runtime(overflow), t.name, ggml_runtime::format_dims(t.shape)));
                        // Two bytes per value: a [2, 3] tensor must yield 12 bytes, which is 6
                        // values.
                        if (halves.size() / 2 != *count) {
                            return import_refusal(fmt::format("{} '{}' decoded {} values but expected {}", what, t.name, halves.size() / 2, *count));
                        }
                        return OwnedPackTensor{t.name, std::move(pack_dims), std::move(halves), GgufPackTensorType::F16};
                    });
}

// A rank-2 matrix converted to f16 under a reversed dims label (`what` names it in messages).
std::expected<OwnedPackTensor, LocalSourceImportError> half_matrix(const pack_import::MappedSafetensorsFile& file, const pack_import::SafetensorsTensorEntry& t,
                                                                   std::string_view what) {
    if (t.shape.size() != 2) {
        return import_refusal(fmt::format("Whisper local-source GGUF import {} tensor '{}' must be rank-2, got {}", what, t.name, ggml_runtime::format_dims(t.shape)));
    }
    // `what` is also a selector here: rewording the "encoder linear" argument at the call site
    // would quietly switch the overflow message.
    const bool encoder = what == "encoder linear";
    return halves_of(file, t, encoder ? "Whisper local-source GGUF import encoder linear tensor '{}' shape {} overflows" : kOverflowText,
                     fmt::format("Whisper local-source GGUF import {} tensor", what), reversed(t.shape));
}

// Runs before any checkpoint file is read. Names made only of whitespace count as empty, because
// the package id is trimmed again later to form the model id.
std::expected<void, LocalSourceImportError> check_request(const pack_import::LocalSourceConverterRequest& r) {
    if (trim_unicode_whitespace(r.package_id).empty()) return import_refusal("Whisper local-source converter requires non-empty package_id");
    if (trim_unicode_whitespace(r.model_language).empty()) return import_refusal("Whisper local-source converter requires non-empty model_language");
    // With an error code the test does not throw; a path that is missing or cannot be examined
    // simply gives false and gets the same refusal.
    std::error_code ec;
    if (!fs::is_directory(r.source_root, ec)) {
        return import_refusal(fmt::format("Whisper local-source converter source root '{}' is not a directory", shown(r.source_root)));
    }
    // lstat does not follow links, so even a dangling symlink at the output path counts as
    // existing, where stat would report nothing there.
    struct stat st {};
    if (::lstat(r.output_path.c_str(), &st) == 0) {
        return import_refusal(fmt::format("Whisper local-source converter output root '{}' already exists", shown(r.output_path)));
    }
    return pack_import::check_pack_output_extension(r.output_path);
}

std::expected<void, LocalSourceImportError> check_config(const WhisperConfigJson& c) {
    if (!equals_ignore_ascii_case(c.model_type, "whisper")) {
        return import_refusal(fmt::format("Whisper local-source converter expected config.model_type whisper, got '{}'", c.model_type));
    }
    // These zero tests must precede the remainders below, because a remainder by zero heads is
    // undefined behaviour.
    const std::pair<std::uint32_t, std::string_view> positive[] = {{c.vocab_size, "vocab_size"},
                                                                   {c.d_model, "d_model"},
                                                                   {c.encoder_layers, "encoder_layers"},
                                                                   {c.decoder_layers, "decoder_layers"},
                                                                   {c.encoder_attention_heads, "encoder_attention_heads"}};
    for (const auto& [value, key] : positive) {
        if (value == 0) return import_refusal(fmt::format("Whisper local-source converter requires config.{} > 0", key));
    }
    if (c.d_model % c.encoder_attention_heads != 0) {
        return import_refusal(fmt::format("Whisper local-source converter requires config.d_model ({}) to be divisible by config.encoder_attention_heads ({})",
                                          c.d_model, c.encoder_attention_heads));
    }
    // An absent decoder head count inherits the encoder's, but an explicit 0 is a present value
    // that value_or hands through, so it needs its own test before the division.
    const std::uint32_t decoder_heads = c.decoder_attention_heads.value_or(c.encoder_attention_heads);
    if (decoder_heads == 0) return import_refusal("Whisper local-source converter requires config.decoder_attention_heads > 0");
    if (c.d_model % decoder_heads != 0) {
        return import_refusal(fmt::format("Whisper local-source converter requires config.d_model ({}) to be divisible by config.decoder_attention_heads ({})",
                                          c.d_model, decoder_heads));
    }
    if (c.max_source_positions == 0) return import_refusal("Whisper local-source converter requires config.max_source_positions > 0");
    if (c.max_target_positions == 0) return import_refusal("Whisper local-source converter requires config.max_target_positions > 0");
    // An absent value passes here; check_geometry then holds the checkpoint to 80 bins.
    if (c.num_mel_bins && *c.num_mel_bins == 0) return import_refusal("Whisper local-source converter requires config.num_mel_bins > 0");
    for (const auto& entry : c.forced_decoder_ids) {
        if (entry.size() != 2) {
            return import_refusal(fmt::format("Whisper local-source converter requires forced_decoder_ids entries of length 2, found [{}]", fmt::join(entry, ", ")));
        }
    }
    return {};
}

// Ties three sources of the vocabulary size together: the tokenizer's token list, the config and
// the rows of the embedding matrix. A token id indexes all of them, so they have to agree exactly.
std::expected<void, LocalSourceImportError> check_vocabulary(const WhisperImportTokenizer& tokenizer, const WhisperConfigJson& c,
                                                             const pack_import::MappedSafetensorsFile& weights) {
    // Kept in 64 bits so that the comparison widens the config value instead of cutting the count
    // down to a number that might match by chance.
    const std::uint64_t count = tokenizer.tokens.size();
    if (count > 0xFFFF'FFFFull) return import_refusal(fmt::format("Whisper local-source GGUF tokenizer vocab size {} does not fit u32", count));
    if (count != c.vocab_size) {
        return import_refusal(fmt::format("Whisper local-source GGUF tokenizer vocab size {} does not match config.vocab_size {}", count, c.vocab_size));
    }
    const auto it = weights.by_name().find(kTokenEmbedding);
    if (it == weights.by_name().end()) {
        return import_refusal(fmt::format("Whisper local-source GGUF import requires tensor '{}' for tokenizer vocab validation", kTokenEmbedding));
    }
    // The shape is in source order, vocabulary first and hidden size second, for example [51865,
    // 384]. The rank test guards both index accesses below.
    const auto& shape = it->second->shape;
    if (shape.size() != 2) {
        return import_refusal(fmt::format("Whisper local-source GGUF import tensor '{}' must be rank-2, found rank {}", kTokenEmbedding, shape.size()));
    }
    if (shape[0] > 0xFFFF'FFFFull) return import_refusal(fmt::format("Whisper local-source GGUF import tensor '{}' vocab dim {} does not fit u32", kTokenEmbedding, shape[0]));
    if (shape[1] > 0xFFFF'FFFFull) return import_refusal(fmt::format("Whisper local-source GGUF import tensor '{}' hidden dim {} does not fit u32", kTokenEmbedding, shape[1]));
    if (shape[0] != count) {
        return import_refusal(fmt::format("Whisper local-source GGUF import tensor '{}' vocab dim {} does not match config.vocab_size {}", kTokenEmbedding, shape[0], count));
    }
    if (shape[1] != c.d_model) {
        return import_refusal(fmt::format("Whisper local-source GGUF import tensor '{}' hidden dim {} does not match config.d_model {}", kTokenEmbedding, shape[1], c.d_model));
    }
    return {};
}

// The distinct layer indices the tensors name under `prefix` ("model.encoder.layers.").
std::uint64_t layers_present(const pack_import::MappedSafetensorsFile& weights, std::string_view prefix) {
    // A layer owns many tensors, so its index turns up many times; the set counts it once.
    std::set<std::uint64_t> indices;
    for (const auto& t : weights.table().tensors) {
        std::string_view name = t.name;
        if (!name.starts_with(prefix)) continue;
        name.remove_prefix(prefix.size());
        // After the prefix, "11.fc1.weight" leaves "11" up to the dot. Without a dot, find returns
        // npos and the whole remainder is parsed; a segment that is not a decimal number is
        // skipped.
        if (auto index = ggml_runtime::parse_decimal_u64(name.substr(0, name.find('.')))) indices.insert(*index);
    }
    return indices.size();
}

// Declared counts drive per-layer work later: they must be the layers the tensors hold.
std::expected<void, LocalSourceImportError> check_layer_counts(const WhisperConfigJson& c, const pack_import::MappedSafetensorsFile& weights) {
    const std::tuple<std::uint32_t, std::string_view, std::string_view> declared[] = {
        {c.encoder_layers, "encoder_layers", "model.encoder.layers."}, {c.decoder_layers, "decoder_layers", "model.decoder.layers."}};
    for (const auto& [value, key, prefix] : declared) {
        const std::uint64_t present = layers_present(weights, prefix);
        if (value != present) {
            return import_refusal(fmt::format("Whisper local-source converter config.{} ({}) does not match the {} layers in model.safetensors", key, value,
                                              present));
        }
    }
    return {};
}

// The mel bins and positions the pack will declare must be the tensors': a contradiction found
// only in the written pack costs a whole conversion first.
std::expected<void, LocalSourceImportError> check_geometry(const WhisperConfigJson& c, const pack_import::MappedSafetensorsFile& weights) {
    // The axis refers to the source order. A convolution kernel is [output, input, width], so the
    // mel bins are axis 1 of conv1, while a position table has one row per position on axis 0.
    const std::tuple<std::uint64_t, std::string_view, std::string_view, std::size_t, std::string_view> declared[] = {
        {c.num_mel_bins.value_or(80), "num_mel_bins", "model.encoder.conv1.weight", 1, "input channels"},
        {c.max_source_positions, "max_source_positions", "model.encoder.embed_positions.weight", 0, "positions"},
        {c.max_target_positions, "max_target_positions", "model.decoder.embed_positions.weight", 0, "positions"},
    };
    for (const auto& [value, key, tensor, axis, what] : declared) {
        const auto it = weights.by_name().find(std::string(tensor));
        if (it == weights.by_name().end() || it->second->shape.size() <= axis) continue;  // the contract check names it
        if (const std::uint64_t held = it->second->shape[axis]; held != value) {
            return import_refusal(fmt::format("Whisper local-source converter config.{} ({}) does not match the {} {} of {} in model.safetensors",
                                              key, value, held, what, tensor));
        }
    }
    return {};
}

// The order of the tests carries the rules: quantization first, then the matrices stored as f16
// under reversed dims, then the plain copy, and last the f16 conversion that keeps the source
// dims. Moving the plain copy up would let encoder weights through in their source type and order.
std::expected<OwnedPackTensor, LocalSourceImportError> whisper_import_tensor(const pack_import::MappedSafetensorsFile& file,
                                                                             const pack_import::SafetensorsTensorEntry& t, ImportQuantization mode) {
    const bool encoder = is_encoder_linear(t.name);
    const bool decoder = !encoder && is_decoder_linear(t.name);
    // The token embedding is neither an encoder nor a decoder linear, so it stays f16 in every
    // mode.
    if (mode != ImportQuantization::None && t.shape.size() == 2 && (encoder || decoder)) {
        Dims pack_shape = reversed(t.shape);
        const std::uint64_t row = pack_shape[0];
        // Blocks may not cross rows. A [1536, 384] weight has rows of 384, twelve blocks of 32,
        // and is quantized; a row of 100 falls through to the f16 forms below, just as if no
        // quantization had been requested.
        if (row % 32 == 0) {
            return quantized(file, t, mode, std::move(pack_shape), quantized_type_for(mode, encoder, row));
        }
    }
    if (encoder) return half_matrix(file, t, "encoder linear");
    if (t.name == kTokenEmbedding) return half_matrix(file, t, "decoder token embedding");
    // An untied output projection gets the token embedding's form, so both carry the same dims.
    if (t.name == kOutputProjection) return half_matrix(file, t, "decoder output projection");
    // Biases, norms and position tables end up here and keep their bytes, dtype and dims order.
    // Other dtypes are refused because no conversion is applied on this branch.
    if (!is_runtime_half(t.name)) {
        GgufPackTensorType type{};
        if (t.dtype == "F32") {
            type = GgufPackTensorType::F32;
        } else if (t.dtype == "F16") {
            type = GgufPackTensorType::F16;
        } else {
            return import_refusal(fmt::format("Whisper local-source GGUF import supports only F32/F16 safetensors tensors this round; tensor '{}' has dtype '{}'", t.name, t.dtype));
        }
        return transform_value(pack_import::safetensors_tensor_byte_range(file, t),
                               [&](std::vector<unsigned char> bytes) { return OwnedPackTensor{t.name, t.shape, std::move(bytes), type}; });
    }
    // Unlike half_matrix, this path labels the values with the source shape, not the reversed one.
    return halves_of(file, t, kOverflowText, "Whisper local-source GGUF import runtime f16 tensor", t.shape);
}

}  // namespace

std::expected<WhisperConfigJson, LocalSourceImportError> read_whisper_config_json(const fs::path& folder, std::string_view file_name) {
    return pack_import::read_checkpoint_json(folder / std::string(file_name), parse_whisper_config_json);
}

// Depends on the name alone, not on the type a tensor was stored with. The output projection
// shares 1 with the decoder layers; the token embedding and the convolutions fall under 5.
std::uint8_t whisper_tensor_role(std::string_view name) {
    if (is_encoder_linear(name)) return 0;
    if (is_decoder_linear(name)) return 1;
    return 5;
}

void whisper_import_anchor() {}

std::expected<WhisperImportOutcome, LocalSourceImportError> convert_local_whisper_hf_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request) {
    // The steps below dereference the optionals that earlier steps fill, so they depend on `run`
    // not calling a step once one has failed. A new step belongs after the ones whose results it
    // reads.
    FirstFailure<LocalSourceImportError> run;
    std::optional<WhisperConfigJson> config;
    std::optional<WhisperImportTokenizer> tokenizer;
    std::optional<pack_import::MappedSafetensorsFile> weights;
    run.take([&] { return check_request(request); });
    run.put(config, [&] { return read_whisper_config_json(request.source_root, "config.json"); });
    run.take([&] { return check_config(*config); });
    // The tokenizer reader reports a plain string, so this step brings its own mapping to the
    // import error.
    run.put(tokenizer, [&] { return read_whisper_checkpoint_tokenizer(request.source_root); },
            [](const std::string& e) { return LocalSourceImportError::text("Whisper local-source GGUF import tokenizer load failed: " + e); });
    run.put(weights, [&] { return pack_import::open_mapped_safetensors_at(request.source_root / "model.safetensors"); });
    // These checks read names and shapes, not tensor values, so a mismatched checkpoint is refused
    // before the costly conversion starts.
    run.take([&] { return check_vocabulary(*tokenizer, *config, *weights); });
    run.take([&] { return check_layer_counts(*config, *weights); });
    run.take([&] { return check_geometry(*config, *weights); });
    run.take([&] { return pack_import::check_pack_tensor_names(weights->table().tensors, [](const auto& t) { return std::optional<std::string_view>(t.name); }); });
    std::vector<OwnedPackTensor> converted;
    // Testing `run` first does two jobs: it stops at the first tensor that fails, and it keeps
    // `weights` from being dereferenced when an earlier step left it empty.
    for (std::size_t i = 0; run && i < weights->table().tensors.size(); ++i) {
        const auto& entry = weights->table().tensors[i];
        converted.push_back(run.take([&] {
            return whisper_import_tensor(*weights, entry, request.quantization);
        }));
    }
    // Whatever a failed step pushed into `converted` is dropped here, before anything uses it.
    if (!run) return std::move(run).failure();
    std::string model_id(trim_unicode_whitespace(request.package_id));
    // Package "base" with variant "q8" gives "base:q8"; a variant of only whitespace leaves
    // "base", with no trailing colon.
    if (request.variant) {
        const auto variant = trim_unicode_whitespace(*request.variant);
        if (!variant.empty()) model_id = fmt::format("{}:{}", model_id, variant);
    }
    const auto metadata = build_whisper_pack_metadata(request, *config, *tokenizer, model_id);
    // Built from `converted`, which has to stay alive and unchanged until the write has returned.
    const auto tensors = ggml_runtime::pack_tensor_views(converted);
    auto written = pack_import::write_imported_pack(request.output_path, pack_import::BuiltinArchitecture{std::string(kWhisperArchitectureId)},
                                                    metadata, tensors, arch::builtin_inventory());
    if (!written) return import_write_refusal(written.error().os_error, "Whisper local-source GGUF writer failed: " + written.error().message);
    // The id is moved out only now, since the metadata above was built from it.
    return WhisperImportOutcome{std::move(*written), request.output_path, std::move(model_id)};
}

}  // namespace vestral::models::whisper
