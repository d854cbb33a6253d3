/*
 * Reads a pack's shape from its GGUF metadata and refuses values the graphs could not be built on.
 * `read_moonshine_geometry` works in two passes: it first fetches the keys into the geometry, then
 * checks the values against each other, and in both passes the first failure is the one reported.
 * The frame count at the end stands apart and is plain arithmetic on the stem's kernels and
 * strides.
 */
#include "models/moonshine/geometry.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "common/c_locale_numbers.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "packs/declared_layer_counts.h"
#include "packs/pack_metadata.h"

namespace vestral::models::moonshine {
namespace {

using PK = MoonshinePackError::Kind;

MoonshinePackError missing_key(std::string_view key) { return {PK::MissingMetadata, std::string(key), {}, {}}; }
MoonshinePackError invalid_key(std::string_view key, std::string reason) { return {PK::InvalidMetadata, std::string(key), std::move(reason), {}}; }

// Keeps a missing key distinct from one that is present but unreadable, so the two get different
// display texts.
MoonshinePackError from_entry(const ggml_runtime::MetadataEntryError& e) {
    return e.kind == ggml_runtime::MetadataEntryError::Kind::Missing ? missing_key(e.key) : invalid_key(e.key, e.message);
}

// The result is a view into the metadata's own string, so it is valid only as long as `m` is. A
// value of nothing but whitespace counts as invalid, not as missing.
std::expected<std::string_view, MoonshinePackError> required_text(const ggml_runtime::GgufMetadata& m, std::string_view key) {
    const std::string* text = ggml_runtime::metadata_string_value(m, key);
    if (!text) return std::unexpected(missing_key(key));
    const std::string_view trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::unexpected(invalid_key(key, "value must be non-empty"));
    return trimmed;
}

// `to_chars` without a precision writes the fewest digits that read back as the same float, so
// 0.1f prints as 0.1. It adds no terminator, hence the end pointer.
std::string shortest(float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string MoonshinePackError::to_string() const {
    switch (kind) {
        case PK::MissingMetadata: return fmt::format("moonshine missing required GGUF metadata key '{}'", name);
        case PK::InvalidMetadata: return fmt::format("moonshine GGUF metadata '{}' is invalid: {}", name, detail);
        case PK::ArchitectureMismatch: return fmt::format("moonshine expected general.architecture='{}', got '{}'", name, detail);
        case PK::MissingTensor: return fmt::format("moonshine missing required GGUF tensor '{}'", name);
        case PK::InvalidTensorShape: return fmt::format("moonshine GGUF tensor '{}' has invalid shape {}: {}", name, shape, detail);
    }
    return {};
}

std::expected<MoonshineGeometry, MoonshinePackError> read_moonshine_geometry(const ggml_runtime::GgufMetadata& m) {
    auto arch = required_text(m, "general.architecture");
    if (!arch) return std::unexpected(arch.error());
    // The pack writer names the family by its short GGUF name.
    if (*arch != kMoonshineArchitecture && *arch != "moonshine") return std::unexpected(MoonshinePackError{PK::ArchitectureMismatch, std::string(kMoonshineArchitecture), std::string(*arch), {}});
    MoonshineGeometry g;
    // The table pairs each key with its slot in `g` and serves both passes. Its order matters: the
    // layer ceiling check below picks the two layer counts by position, so a row inserted before
    // them would shift that slice.
    const std::array<std::pair<std::string_view, std::uint64_t*>, 10> wide = {{
        {"moonshine.vocab_size", &g.vocab_size},
        {"moonshine.d_model", &g.d_model},
        {"moonshine.encoder.n_layers", &g.encoder_layers},
        {"moonshine.decoder.n_layers", &g.decoder_layers},
        {"moonshine.n_heads", &g.n_heads},
        {"moonshine.head_dim", &g.head_dim},
        {"moonshine.rotary_dim", &g.rotary_dim},
        {"moonshine.encoder.ffn_dim", &g.encoder_ffn_dim},
        {"moonshine.decoder.ffn_dim", &g.decoder_ffn_dim},
        {"moonshine.decoder.max_ctx", &g.max_ctx},
    }};
    // Every key is read in order; the first missing or unreadable one decides.
    FirstFailure<MoonshinePackError> read;
    const auto entry = [&](std::string_view key) { return transform_error(ggml_runtime::require_import_u64_entry(m, key), from_entry); };
    for (auto [key, slot] : wide) *slot = read.take([&] { return entry(key); });
    const std::array<std::pair<std::string_view, std::uint32_t*>, 3> narrow = {{
        {"moonshine.decoder.bos_token_id", &g.bos_token_id},
        {"moonshine.decoder.eos_token_id", &g.eos_token_id},
        {"moonshine.audio.sample_rate", &g.sample_rate},
    }};
    for (auto [key, slot] : narrow) {
        const std::uint64_t v = read.take([&] { return entry(key); });
        // The value is tested at 64 bits, before the cast below could cut it: 4294967296 would
        // otherwise turn into 0.
        read.require(v <= std::numeric_limits<std::uint32_t>::max(), invalid_key(key, "value does not fit target u32"));
        *slot = static_cast<std::uint32_t>(v);
    }
    constexpr std::string_view kTheta = "moonshine.rope_theta";
    auto theta = read.take([&] { return required_text(m, kTheta); });
    // The second pass must not start on slots that were not read, so a failed read leaves here.
    if (auto ok = read.status(); !ok) return std::unexpected(ok.error());
    {
        // The theta is stored as text. The view has no terminator of its own, so it is copied into
        // a string for the C-style parser.
        const std::string text(theta);
        char* end = nullptr;
        g.rope_theta = strtof_c_locale(text.c_str(), &end);
        // Refuses text in which no number was found and text with something left after it, such as
        // `10000x`.
        if (end == text.c_str() || *end != '\0') {
            return std::unexpected(invalid_key(kTheta, fmt::format("could not parse f32 from '{}': invalid float literal", text)));
        }
    }
    // Every check below is independent; the first one that fails decides.
    FirstFailure<MoonshinePackError> valid;
    for (auto [key, slot] : wide) valid.require(*slot != 0, invalid_key(key, "value must be greater than 0"));
    // Each encoder and decoder layer adds its block to the tensor list the pack check builds before any lookup.
    for (auto [key, slot] : std::span(wide).subspan(2, 2)) {
        valid.take([&] { return ggml_runtime::check_metadata_value_ceiling(*slot, ggml_runtime::kPackLayerCeiling, key); }, from_entry);
    }
    std::uint64_t width = 0;
    // A product that overflows is set to the largest u64, so a wrapped result cannot match
    // `d_model` by chance. With 8 heads of 36 the width must be 288.
    if (__builtin_mul_overflow(g.n_heads, g.head_dim, &width)) width = std::numeric_limits<std::uint64_t>::max();
    valid.require(g.d_model == width, invalid_key("moonshine.d_model", fmt::format("{}={} must equal {}={} * {}={}", "moonshine.d_model", g.d_model,
                                                                                   "moonshine.n_heads", g.n_heads, "moonshine.head_dim", g.head_dim)));
    // Rotation works on pairs of values, hence the even count. With a head of 36, a rotary part of
    // 32 passes, while 33 is odd and 38 is too wide.
    valid.require(g.rotary_dim % 2 == 0 && g.rotary_dim <= g.head_dim,
                  invalid_key("moonshine.rotary_dim", fmt::format("rotary_dim={} must be even and <= head_dim={}", g.rotary_dim, g.head_dim)));
    // Also stops an infinity or NaN, which can be valid float text and so get past the parser.
    valid.require(std::isfinite(g.rope_theta) && g.rope_theta > 0,
                  invalid_key(kTheta, fmt::format("rope_theta={} must be finite and positive", shortest(g.rope_theta))));
    const std::pair<std::string_view, std::uint32_t> ids[] = {{"moonshine.decoder.bos_token_id", g.bos_token_id},
                                                              {"moonshine.decoder.eos_token_id", g.eos_token_id}};
    for (auto [key, id] : ids) {
        // Ids count from 0, so a vocabulary of 32768 allows ids up to 32767.
        valid.require(id < g.vocab_size, invalid_key(key, fmt::format("token id {} out of range for vocab_size {}", id, g.vocab_size)));
    }
    return valid.result(g);
}

std::optional<std::uint64_t> moonshine_encoder_frame_count(std::uint64_t samples) {
    // The guard also protects the unsigned subtractions below: 894 samples would give 12 and then
    // 2 positions, and 2 - 3 would wrap around.
    if (samples < kMoonshineMinimumSamples) return std::nullopt;
    // Each line is (length - kernel) / stride + 1, rounded down, without padding. 895 samples give
    // 13, 3 and 1; 16000 samples give 249, 81 and 40 frames.
    const std::uint64_t l1 = (samples - 127) / 64 + 1;
    const std::uint64_t l2 = (l1 - 7) / 3 + 1;
    return (l2 - 3) / 2 + 1;
}

}  // namespace vestral::models::moonshine
