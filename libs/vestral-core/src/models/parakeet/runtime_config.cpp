/*
 * Reads the geometry of a Parakeet pack from its metadata and refuses any that the shared encoder
 * graph can't run. Each variant builds a table of key rules that point into its configuration
 * record, has the table read and range-checked, and then tests how the values relate to each
 * other. The checks share one failure record and run in a fixed order, so the first broken rule is
 * the one reported, and later checks can rely on the ranges set by earlier ones. The tensor count
 * comes last because it needs a geometry that has already passed.
 */
#include "models/parakeet/runtime_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "audio_frontend/mel_filterbank.h"
#include "common/checked_math.h"
#include "common/first_failure.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "packs/declared_layer_counts.h"
#include "packs/pack_metadata.h"

namespace vestral::models::parakeet {

using ggml_runtime::MetadataEntryError;

namespace {

using Checked = std::expected<void, MetadataEntryError>;

MetadataEntryError invalid_entry(std::string key, std::string message) {
    return MetadataEntryError{MetadataEntryError::Kind::Invalid, std::move(key), std::move(message)};
}

// The form for helpers that return Checked; the inline checks hand the bare entry to the failure
// record instead.
std::unexpected<MetadataEntryError> invalid_metadata(std::string key, std::string message) {
    return std::unexpected(invalid_entry(std::move(key), std::move(message)));
}

// One unsigned key: where it goes, whether it must be positive, its ceiling (0: none) and
// whether it is narrowed to 32 bits as it is read.
struct KeyRule {
    std::string key;
    // Points into the caller's configuration record or at one of its locals, so the rules must not
    // outlive or be used after a move of that storage.
    std::uint64_t* value;
    bool positive = true;
    std::uint64_t ceiling = 0;
    bool narrow = false;
};

// The encoder keys before the variant's own, in reading order, under the variant's prefix.
std::vector<KeyRule> encoder_key_rules(std::string_view prefix, ParakeetEncoderKeys& c) {
    auto key = [&](const char* name) { return fmt::format("{}.{}", prefix, name); };
    // subsampling_factor has no ceiling here because check_subsampling_factor accepts one value
    // only. vocab_size is absent because each variant adds it with its own keys.
    return {{key("n_layers"), &c.n_layers, true, ggml_runtime::kPackLayerCeiling},       {key("hidden_size"), &c.hidden_size, true, 65536},
            {key("n_heads"), &c.n_heads, true, 1024},        {key("head_dim"), &c.head_dim, true, 65536},
            {key("ffn_dim"), &c.ffn_dim, true, 262144},      {key("conv_kernel"), &c.conv_kernel, true, 4096},
            {key("n_mels"), &c.n_mels, true, audio_frontend::kMaxMelBands},          {key("subsampling_factor"), &c.subsampling_factor, true, 0},
            {key("subsampling_channels"), &c.subsampling_channels, true, 65536}};
}

// Every key read in order, then every positivity rule in order, then every ceiling in order.
Checked read_key_rules(const ggml_runtime::GgufMetadata& metadata, const std::vector<KeyRule>& rules) {
    // Three separate passes fix which error wins: with n_heads 0 and vocab_size missing, the
    // missing key is reported although n_heads stands earlier in the table.
    FirstFailure<MetadataEntryError> f;
    for (const KeyRule& r : rules) {
        *r.value = f.take(ggml_runtime::require_import_u64_entry(metadata, r.key));
        // The narrowed value is dropped, since only the range failure is wanted. It is what makes
        // the callers' later casts to 32 bits lossless.
        if (r.narrow) f.take(ggml_runtime::metadata_value_to_u32(*r.value, r.key));
    }
    for (const KeyRule& r : rules) {
        // Blank ids and scale_input opt out, as 0 is a valid value for them.
        if (r.positive) f.take(ggml_runtime::require_positive_metadata_value(*r.value, r.key));
    }
    for (const KeyRule& r : rules) {
        if (r.ceiling != 0) f.take(ggml_runtime::check_metadata_value_ceiling(*r.value, r.ceiling, r.key));
    }
    return f.status();
}

// The shared graph has three stride-2 subsampling stages.
Checked check_subsampling_factor(std::string_view prefix, const ParakeetEncoderKeys& c) {
    if (c.subsampling_factor == 8) return {};
    return invalid_metadata(fmt::format("{}.subsampling_factor", prefix),
                   fmt::format("the shared graph fixes three stride-2 subsampling stages (factor {}), got {}", 8, c.subsampling_factor));
}

Checked check_head_width(std::string_view prefix, const ParakeetEncoderKeys& c) {
    // An overflowing product comes back empty and counts as a mismatch, so it can't wrap round to
    // hidden_size. With 8 heads of 128, only hidden_size 1024 passes.
    if (auto width = checked_mul(c.n_heads, c.head_dim); width && *width == c.hidden_size) return {};
    return invalid_metadata(fmt::format("{}.head_dim", prefix), fmt::format("head_dim {} * n_heads {} != hidden_size {}", c.head_dim, c.n_heads, c.hidden_size));
}

// Padding (K - 1) / 2 on each side keeps the frame count only for an odd kernel.
Checked check_odd_kernel(std::string_view prefix, const ParakeetEncoderKeys& c) {
    // Kernel 9 pads 4 on each side, and T + 8 - 9 + 1 is T again; kernel 8 would pad 3 and give T
    // + 6 - 8 + 1, one frame short.
    if (c.conv_kernel % 2 == 1) return {};
    return invalid_metadata(fmt::format("{}.conv_kernel", prefix), fmt::format("conv_kernel {} must be odd", c.conv_kernel));
}

// The encoder's obligations plus the head's, saturating.
Checked check_obligation_ceiling(std::string_view prefix, std::uint64_t encoder, std::uint64_t head) {
    // An overflowing sum becomes the largest 64-bit value and so fails the ceiling instead of
    // wrapping to a small count. Both variants use this ceiling, despite its name.
    const auto count = checked_add(encoder, head).value_or(std::numeric_limits<std::uint64_t>::max());
    if (count <= PARAKEET_CTC_OBLIGATION_CEILING) return {};
    return invalid_metadata(fmt::format("{}.n_layers", prefix),
                   fmt::format("geometry constructs {} tensor obligations, exceeding the ceiling {}", count, PARAKEET_CTC_OBLIGATION_CEILING));
}

// Each entry must equal its own index, so an index into the durations is also the duration. With
// n_durations 4, [0, 1, 2, 3] passes and [0, 1, 2, 4] fails at index 3.
Checked check_durations(const ggml_runtime::GgufMetadata& metadata, std::uint64_t n_durations) {
    const auto* durations = ggml_runtime::find_metadata_value<std::vector<std::uint32_t>>(metadata, "parakeet-tdt.durations");
    if (durations == nullptr) return invalid_metadata("parakeet-tdt.durations", "missing durations array");
    bool contiguous = durations->size() == n_durations;
    // The flag is part of the loop condition: a wrong length skips the loop, and the first
    // mismatch ends it.
    for (std::size_t i = 0; contiguous && i < durations->size(); ++i) contiguous = (*durations)[i] == i;
    if (contiguous) return {};
    return invalid_metadata("parakeet-tdt.durations",
                   fmt::format("durations [{}] must be the contiguous range 0..{}", fmt::join(*durations, ", "), n_durations));
}

// Filled by position, and the counts are all 64-bit integers, so two of them swapped would still
// compile. subsampling_factor is not passed on, as the graph fixes it.
fastconformer::FastConformerGeometry encoder_geometry(const ParakeetEncoderKeys& c, bool linear_biases) {
    return {c.n_layers, c.hidden_size, c.ffn_dim, c.conv_kernel, c.n_heads, c.head_dim, c.n_mels, c.subsampling_channels, linear_biases};
}

}  // namespace

fastconformer::FastConformerGeometry fastconformer_geometry(const ParakeetCtcRuntimeConfig& c) { return encoder_geometry(c, true); }

fastconformer::FastConformerGeometry fastconformer_geometry(const ParakeetTdtRuntimeConfig& c) { return encoder_geometry(c, false); }

// The caller's binding count runs last, and only on a geometry that has passed the checks before
// it.
std::expected<ParakeetCtcGeometry, MetadataEntryError> check_parakeet_ctc_metadata(const ggml_runtime::GgufMetadata& import_values,
                                                                                  const FastConformerBindingCount& encoder_bindings) {
    ParakeetCtcGeometry c;
    // KeyRule writes 64-bit values, so the id is read into a local and cast afterwards.
    std::uint64_t blank = 0;
    auto rules = encoder_key_rules("parakeet", c);
    rules.push_back({"parakeet.vocab_size", &c.vocab_size, true, decoding::kMaxGgufBpeTokens});
    // This key has the prefix "ctc", unlike the other CTC variant keys.
    rules.push_back({"ctc.blank_token_id", &blank, false, 0, true});
    FirstFailure<MetadataEntryError> f;
    f.take(read_key_rules(import_values, rules));
    c.blank_token_id = static_cast<std::uint32_t>(blank);
    f.then([&] { return check_subsampling_factor("parakeet", c); });
    // Any slot of the vocabulary may be the blank here: vocab_size 1025 allows 0 to 1024. TDT is
    // stricter and demands the last one.
    if (f.ok() && c.blank_token_id >= c.vocab_size) {
        f.fail(invalid_entry("ctc.blank_token_id", fmt::format("blank {} out of range for vocab_size {}", c.blank_token_id, c.vocab_size)));
    }
    f.then([&] { return check_head_width("parakeet", c); });
    f.then([&] { return check_odd_kernel("parakeet", c); });
    // The CTC head adds its weight and bias.
    f.then([&] { return check_obligation_ceiling("parakeet", encoder_bindings(c), 2); });
    return f.result(c);
}

std::expected<ParakeetCtcRuntimeConfig, MetadataEntryError> read_parakeet_ctc_config(const ggml_runtime::GgufMetadata& metadata) {
    // Supplies the real encoder count, taken from the same geometry that
    // parakeet_ctc_tensor_obligations builds its list from.
    return check_parakeet_ctc_metadata(metadata, [](const ParakeetCtcRuntimeConfig& c) {
        return fastconformer::count_fastconformer_obligations(fastconformer_geometry(c));
    });
}

std::expected<ParakeetTdtRuntimeConfig, MetadataEntryError> check_parakeet_tdt_metadata(const ggml_runtime::GgufMetadata& metadata) {
    ParakeetTdtRuntimeConfig c;
    std::uint64_t scale_input = 0, blank = 0;
    auto rules = encoder_key_rules("parakeet-tdt", c);
    const std::vector<KeyRule> rest = {
        {"parakeet-tdt.scale_input", &scale_input, false, 0},
        {"parakeet-tdt.vocab_size", &c.vocab_size, true, decoding::kMaxGgufBpeTokens},
        {"parakeet-tdt.blank_token_id", &blank, false, 0, true},
        {"parakeet-tdt.pred_hidden", &c.pred_hidden, true, 65536},
        {"parakeet-tdt.pred_layers", &c.pred_layers, true, 0},
        {"parakeet-tdt.joint_hidden", &c.joint_hidden, true, 65536},
        {"parakeet-tdt.n_durations", &c.n_durations, true, 1024},
        {"parakeet-tdt.max_symbols_per_step", &c.max_symbols_per_step, true, 1024},
    };
    // Appending keeps the encoder keys first in each of the three passes, and so first in line
    // when several keys are bad.
    rules.insert(rules.end(), rest.begin(), rest.end());
    FirstFailure<MetadataEntryError> f;
    f.take(read_key_rules(metadata, rules));
    c.blank_token_id = static_cast<std::uint32_t>(blank);
    f.then([&] { return check_subsampling_factor("parakeet-tdt", c); });
    // Widened before adding 1, so a blank of 4294967295 gives 4294967296 and not 0. A vocab_size
    // of 1025 needs blank 1024.
    if (f.ok() && std::uint64_t{c.blank_token_id} + 1 != c.vocab_size) {
        f.fail(invalid_entry("parakeet-tdt.blank_token_id", fmt::format("blank {} must be the last vocab slot (vocab_size {})", c.blank_token_id, c.vocab_size)));
    }
    f.then([&] { return check_head_width("parakeet-tdt", c); });
    // The fixed count of 15 tensors below holds only for two LSTM layers, so supporting another
    // depth means changing that number too.
    if (f.ok() && c.pred_layers != 2) {
        f.fail(invalid_entry("parakeet-tdt.pred_layers", fmt::format("parakeet-tdt runtime supports pred_layers 2 only, got {}", c.pred_layers)));
    }
    f.then([&] { return check_odd_kernel("parakeet-tdt", c); });
    // By now n_durations is known to lie between 1 and 1024, so a matching array is short.
    f.then([&] { return check_durations(metadata, c.n_durations); });
    // The projection, the embedding, two LSTM layers of four, and the joint's four.
    f.then([&] { return check_obligation_ceiling("parakeet-tdt", fastconformer::count_fastconformer_obligations(fastconformer_geometry(c)), 15); });
    // Any non-zero value turns scaling on, not just 1.
    c.scale_input = scale_input != 0;
    return f.result(c);
}

}  // namespace vestral::models::parakeet
