/*
 * Decides whether a GGUF pack can serve as a forced aligner, turns its metadata into a config and
 * tokenizer, and words the errors of the aligner. Pack validation first proves that the required
 * keys are present, then compares the variant declared in the model id with the types of the
 * stored tensors. One key table drives both the reading of the config and the test for zero sizes,
 * so a new setting is added there once. The functions keep no mutable state: each works on the
 * metadata, index or config it is handed and stops at the first problem.
 */
#include "models/qwen/forced_aligner_pack.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "common/overloaded.h"
#include "ggml_runtime/ggml_vocabulary.h"
#include "registry/quantization_floor.h"

namespace vestral::models::qwen {

namespace {

using AlignerError = ForcedAlignerError;

// Stands where a metadata key would go in InvalidMetadata when tensor types, not a key, are at
// fault. The angle brackets keep it from being mistaken for a real key in the message.
constexpr std::string_view kAlignerFloorLabel = "<quantization floor>";
constexpr std::string_view kAlignerModelIdKey = "vestral.model.id";
// These are ggml's numeric tensor type ids, compared directly with the ggml_type stored for a
// tensor. They must stay equal to ggml's own values.
constexpr std::uint32_t kAlignerQ8_0 = 8;
constexpr std::uint32_t kAlignerQ4_K = 12;

std::unexpected<AlignerError> aligner_missing(std::string_view key) { return std::unexpected(AlignerError{AlignerError::MissingMetadata{std::string(key)}}); }
std::unexpected<AlignerError> aligner_invalid(std::string_view key, std::string message) {
    return std::unexpected(AlignerError{AlignerError::InvalidMetadata{std::string(key), std::move(message)}});
}

// The choice between this and AlignerU32Key sets more than the width of the target field.
// check_forced_aligner_sizes rejects zero for entries of this kind and skips the 32-bit ones,
// where zero can be a valid token id.
struct AlignerU64Key {
    std::string_view key;
    std::uint64_t ForcedAlignerConfig::*field;
};
struct AlignerU32Key {
    std::string_view key;
    std::uint32_t ForcedAlignerConfig::*field;
};
using AlignerConfig = ForcedAlignerConfig;
// In the order the keys are looked up.
constexpr std::array<std::variant<AlignerU32Key, AlignerU64Key>, 21> kAlignerKeys{{
    AlignerU32Key{"qwen3_forced_aligner.audio.sample_rate_hz", &AlignerConfig::sample_rate_hz},
    AlignerU64Key{"qwen3_forced_aligner.audio.n_mels", &AlignerConfig::n_mels},
    AlignerU64Key{"qwen3_forced_aligner.audio.n_fft", &AlignerConfig::n_fft},
    AlignerU64Key{"qwen3_forced_aligner.audio.win_length", &AlignerConfig::win_length},
    AlignerU64Key{"qwen3_forced_aligner.audio.hop_length", &AlignerConfig::hop_length},
    AlignerU64Key{"qwen3_forced_aligner.audio.n_layers", &AlignerConfig::audio_n_layers},
    AlignerU64Key{"qwen3_forced_aligner.audio.d_model", &AlignerConfig::audio_d_model},
    AlignerU64Key{"qwen3_forced_aligner.audio.n_heads", &AlignerConfig::audio_n_heads},
    AlignerU64Key{"qwen3_forced_aligner.llm.n_layers", &AlignerConfig::llm_n_layers},
    AlignerU64Key{"qwen3_forced_aligner.llm.d_model", &AlignerConfig::llm_d_model},
    AlignerU64Key{"qwen3_forced_aligner.llm.n_heads", &AlignerConfig::llm_n_heads},
    AlignerU64Key{"qwen3_forced_aligner.llm.n_kv_heads", &AlignerConfig::llm_n_kv_heads},
    AlignerU64Key{"qwen3_forced_aligner.llm.head_dim", &AlignerConfig::llm_head_dim},
    AlignerU64Key{"qwen3_forced_aligner.llm.embed_vocab_size", &AlignerConfig::embed_vocab_size},
    AlignerU64Key{"qwen3_forced_aligner.llm.classify_num", &AlignerConfig::classify_num},
    AlignerU64Key{"qwen3_forced_aligner.llm.max_positions", &AlignerConfig::max_positions},
    AlignerU32Key{"qwen3_forced_aligner.audio_start_token_id", &AlignerConfig::audio_start_token_id},
    AlignerU32Key{"qwen3_forced_aligner.audio_end_token_id", &AlignerConfig::audio_end_token_id},
    AlignerU32Key{"qwen3_forced_aligner.audio_pad_token_id", &AlignerConfig::audio_pad_token_id},
    AlignerU32Key{"qwen3_forced_aligner.timestamp_token_id", &AlignerConfig::timestamp_token_id},
    AlignerU32Key{"qwen3_forced_aligner.timestamp_segment_time_ms", &AlignerConfig::timestamp_segment_time_ms},
}};

// Compared by exact, case-sensitive match with the text after the colon. "q4_k" is absent because
// it is the one Q4 name that is accepted, and it gets stricter tensor checks further down.
constexpr std::string_view kLowPrecisionVariants[] = {"q3", "q4", "q3k", "q4k", "q3_k", "q4km", "q4_k_m"};

// The test for two dimensions leaves out one-dimensional block weights such as norms, which the
// decoder type rules below do not cover.
bool is_aligner_decoder_matrix(const ggml_runtime::GgufTensorMetadata& t) {
    return t.dims.size() == 2 && t.name.starts_with("blk.") && t.name.ends_with(".weight");
}

std::string aligner_type_name(std::uint32_t type) { return ggml_runtime::ggml_type_display_name(type); }

// Runs from the general to the specific: model id present, floor met, variant name allowed, then
// each decoder matrix. The last two tests need the whole tensor list, since they compare what the
// name claims with what the loop found.
std::expected<void, ForcedAlignerError> validate_forced_aligner_quantization(const ggml_runtime::GgufMetadata& metadata,
                                                                            const ggml_runtime::GgufTensorIndex& index) {
    const auto* model_id = ggml_runtime::metadata_string_value(metadata, kAlignerModelIdKey);
    if (model_id == nullptr) return aligner_missing(kAlignerModelIdKey);
    auto floor = registry::check_quantization_floor("qwen3-forced-aligner", index.tensors());
    // A floor check that could not be carried out is kept apart from one that ran and found
    // violations, though both are reported under the same label.
    if (!floor) return aligner_invalid(kAlignerFloorLabel, floor.error().to_string());
    if (!floor->violations.empty()) {
        const auto& first = floor->violations.front();
        return aligner_invalid(kAlignerFloorLabel, fmt::format("forced-aligner packs require Q8_0 or higher for the audio encoder, token embedding, and "
                                                "timestamp head; pack has {} violation(s), first tensor '{}' is {}",
                                                floor->violations.size(), first.tensor, aligner_type_name(first.ggml_type)));
    }
    // Splits at the first colon, so an id ending in ":q4_k" gives the variant "q4_k". An id
    // without a colon gives an empty variant, and the npos tests below keep it from matching a
    // refused or declared name.
    const auto colon = model_id->find(':');
    const std::string_view variant = colon == std::string::npos ? std::string_view{} : std::string_view(*model_id).substr(colon + 1);
    for (std::string_view refused : kLowPrecisionVariants) {
        if (colon != std::string::npos && variant == refused) {
            return aligner_invalid(kAlignerModelIdKey, fmt::format("forced-aligner pack '{}' uses a disallowed low-precision variant; the only supported Q4 "
                                                    "product identity is ':q4_k'",
                                                    *model_id));
        }
    }
    const bool declares_q4_k = colon != std::string::npos && variant == "q4_k";
    bool any_q4_k = false, any_eligible = false;
    for (const auto& t : index.tensors()) {
        if (!is_aligner_decoder_matrix(t)) continue;
        // Types 0 and 1 are ggml's F32 and F16. This limit holds for every pack, whether or not it
        // declares q4_k, and it comes before the skip below for that reason.
        if (t.ggml_type != 0 && t.ggml_type != 1 && t.ggml_type != kAlignerQ8_0 && t.ggml_type != kAlignerQ4_K) {
            return aligner_invalid(kAlignerFloorLabel, fmt::format("forced-aligner q4_k decoder matrices require q4_k, q8_0, f16, or f32; tensor '{}' is {}",
                                                    t.name, aligner_type_name(t.ggml_type)));
        }
        // Recorded before the skip, because the test after the loop needs it for exactly the packs
        // that do not declare q4_k.
        any_q4_k = any_q4_k || t.ggml_type == kAlignerQ4_K;
        if (!declares_q4_k) continue;
        std::optional<std::uint32_t> required;
        // In ggml the first dimension is the row length, and a row must hold whole blocks: 256
        // values for Q4_K, 32 for Q8_0. A row of 1024 must therefore be Q4_K. A row of 896 leaves
        // 128 over 256 but divides by 32, so it must be Q8_0. A row of 100 fits neither and keeps
        // any of the four types allowed above.
        if (t.dims[0] % 256 == 0) {
            required = kAlignerQ4_K;
            any_eligible = true;
        } else if (t.dims[0] % 32 == 0) {
            required = kAlignerQ8_0;
        }
        if (required && t.ggml_type != *required) {
            return aligner_invalid(kAlignerFloorLabel, fmt::format("forced-aligner q4_k tensor '{}' must match the importer policy type {}, got {}", t.name,
                                                    aligner_type_name(*required), aligner_type_name(t.ggml_type)));
        }
    }
    // Closes the reverse direction: a Q4_K matrix may not hide behind another variant name or an
    // id with no variant.
    if (!declares_q4_k && any_q4_k) {
        return aligner_invalid(kAlignerModelIdKey,
                       fmt::format("forced-aligner packs containing Q4_K decoder matrices must declare the public ':q4_k' variant; got '{}'", *model_id));
    }
    // Any eligible matrix that got through the loop is Q4_K, so this flag also proves that the
    // pack holds at least one. It stays false when there are no decoder matrices or no row length
    // is a multiple of 256.
    if (declares_q4_k && !any_eligible) {
        return aligner_invalid(kAlignerModelIdKey, fmt::format("forced-aligner pack '{}' claims q4_k but contains no importer-eligible Q4_K decoder matrix", *model_id));
    }
    return {};
}

}  // namespace

// There is no catch-all handler, so a new error alternative needs its own lambda here before the
// visit compiles.
std::string ForcedAlignerTextError::to_string() const {
    return std::visit(Overloaded{[](const UnsupportedLanguage& e) {
                                     return fmt::format("qwen3-forced-aligner word tokenizer does not yet support language '{}' (only the space/CJK-character "
                                                        "path used for non-Japanese/Korean languages is ported)",
                                                        e.language);
                                 },
                                 [](const JapaneseOrKorean&) {
                                     return std::string("qwen3-forced-aligner word tokenizer does not yet support Japanese or Korean text (the reference "
                                                        "routes those through nagisa/soynlp, which have not been ported)");
                                 },
                                 [](const EmptyTimestamps&) { return std::string("qwen3-forced-aligner fix_timestamp requires a non-empty timestamp sequence"); }},
                      kind);
}

// Alternatives that carry a typed inner error put that error's own text at the end, so the cause
// survives in one line. The others format the values stored when the error was made and compute
// nothing.
std::string ForcedAlignerError::to_string() const {
    constexpr std::string_view p = "qwen3-forced-aligner";
    return std::visit(
        Overloaded{
            [&](const MissingMetadata& e) { return fmt::format("{} runtime is missing required GGUF metadata key '{}'", p, e.key); },
            [&](const InvalidMetadata& e) { return fmt::format("{} runtime GGUF metadata '{}' is invalid: {}", p, e.key, e.message); },
            [&](const Tokenizer& e) { return fmt::format("{} tokenizer construction failed: {}", p, e.message); },
            [&](const TextProcessing& e) { return fmt::format("{} text processing failed: {}", p, e.error.to_string()); },
            [&](const MelFrontend& e) { return fmt::format("{} mel frontend failed: {}", p, e.message); },
            [&](const AudioEncoder& e) { return fmt::format("{} audio encoder failed: {}", p, e.message); },
            [&](const TokenEmbedding& e) { return fmt::format("{} token embedding failed: {}", p, e.message); },
            [&](const PromptEmbedding& e) { return fmt::format("{} prompt embedding failed: {}", p, e.message); },
            [&](const PrefillInput& e) { return fmt::format("{} llm prefill input failed: {}", p, e.error.to_string()); },
            [&](const DecoderGraph& e) { return fmt::format("{} llm graph failed: {}", p, e.message); },
            [&](const LogitsHead& e) { return fmt::format("{} logits head failed: {}", p, e.message); },
            [&](const TimestampPositions& e) {
                // Each word has a start and an end marker, so 5 words should give 10 positions.
                return fmt::format("{} expected {} <timestamp> positions (2 per word x {} words), found {}", p, e.expected, e.words, e.found);
            },
            [&](const TimestampBatchOverflow&) { return fmt::format("{} timestamp hidden batch allocation overflowed.", p); },
            [&](const TensorRead& e) { return fmt::format("{} GGUF tensor read failed: {}", p, e.message); },
            [&](const LayerProjection& e) { return fmt::format("{} llm layer projection load failed: {}", p, qwen_decoder::fmt_qwen_llm_tensor_error(e.error)); },
            [&](const Admission& e) { return fmt::format("{} prepared assets admission failed: {}", p, e.message); },
            [&](const EmptyTranscript&) {
                return fmt::format("{} transcript is empty after normalization (letters, numbers, and apostrophes are kept; other punctuation is stripped)", p);
            },
            [&](const TimestampGrid& e) {
                return fmt::format("{} audio is {:.3f}s which exceeds the timestamp grid of {:.3f}s ({} bins x {}ms); split the audio rather than "
                                   "wrapping timestamps",
                                   p, e.audio_seconds, e.grid_seconds, e.classes, e.segment_ms);
            },
            [&](const PromptTooLong& e) {
                return fmt::format("{} prompt is {} tokens which exceeds decoder context {}; split the audio or shorten the transcript", p, e.tokens,
                                   e.context);
            }},
        kind);
}

// Judges by name alone, so one-dimensional block weights get 1 as well, unlike in
// is_aligner_decoder_matrix. Block tensors with another suffix, such as biases, get 4 along with
// everything outside the blocks.
std::uint8_t forced_aligner_tensor_class(std::string_view name) {
    return name.size() >= 7 && name.starts_with("blk.") && name.ends_with(".weight") ? 1 : 4;
}

// Stops at the first absent key in table order, so a pack lacking several keys reports just one of
// them. No range is checked here; zeros are left to check_forced_aligner_sizes.
std::expected<ForcedAlignerConfig, ForcedAlignerError> read_forced_aligner_config(const ggml_runtime::GgufMetadata& metadata) {
    ForcedAlignerConfig config;
    for (const auto& key : kAlignerKeys) {
        const std::string_view name = std::visit([](const auto& k) { return k.key; }, key);
        const auto* value = ggml_runtime::find_metadata_value<std::uint32_t>(metadata, name);
        if (value == nullptr) return aligner_missing(name);
        // Every value is read as 32 bits, even for the 64-bit fields, so the assignment only
        // widens and cannot lose digits.
        std::visit(Overloaded{[&](const AlignerU32Key& k) { config.*k.field = *value; }, [&](const AlignerU64Key& k) { config.*k.field = *value; }}, key);
    }
    return config;
}

// A separate step from validate_forced_aligner_metadata, which looks only for presence. Code that
// divides by these sizes relies on this having succeeded.
std::expected<void, ForcedAlignerError> check_forced_aligner_sizes(const ForcedAlignerConfig& config) {
    for (const auto& key : kAlignerKeys) {
        const auto* size = std::get_if<AlignerU64Key>(&key);
        if (size && config.*size->field == 0) return aligner_invalid(size->key, "value must be greater than 0");
    }
    // Must follow the loop, which has already ruled out zero heads and so a division by zero. With
    // 16 heads, a width of 1024 passes at 64 per head, while 1000 leaves 8 over and is refused.
    if (config.audio_d_model % config.audio_n_heads != 0) {
        return aligner_invalid("qwen3_forced_aligner.audio.d_model", fmt::format("audio d_model {} must be divisible by audio n_heads {}",
                                                                                config.audio_d_model, config.audio_n_heads));
    }
    return {};
}

std::expected<void, ForcedAlignerError> validate_forced_aligner_metadata(const ggml_runtime::GgufMetadata& metadata) {
    // The config is read only to prove that its keys exist, then dropped; callers that need the
    // values read it again.
    if (auto config = read_forced_aligner_config(metadata); !config) return std::unexpected(std::move(config.error()));
    for (std::string_view key : {"tokenizer.ggml.tokens", "tokenizer.ggml.merges"}) {
        if (ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, key) == nullptr) return aligner_missing(key);
    }
    return {};
}

// The result is inverted compared with the functions it calls: an empty optional means the pack is
// accepted, and a string is the reason for refusal. Metadata comes first, so an absent key is
// reported before any tensor problem.
std::optional<std::string> validate_forced_aligner_pack(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    if (auto ok = validate_forced_aligner_metadata(metadata); !ok) return ok.error().to_string();
    if (auto ok = validate_forced_aligner_quantization(metadata, index); !ok) return ok.error().to_string();
    return std::nullopt;
}

std::expected<Qwen3AsrTokenizer, std::string> load_forced_aligner_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    // Key names are passed, not values, so the loader works from the same metadata. Static storage
    // keeps the array alive beyond this call.
    static constexpr std::string_view ids[] = {"qwen3_forced_aligner.audio_start_token_id", "qwen3_forced_aligner.audio_end_token_id",
                                               "qwen3_forced_aligner.audio_pad_token_id", "qwen3_forced_aligner.timestamp_token_id"};
    return load_qwen_gguf_tokenizer(metadata, {"qwen3_forced_aligner.llm.embed_vocab_size", ids});
}

}  // namespace vestral::models::qwen
