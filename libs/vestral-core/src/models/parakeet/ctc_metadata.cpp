/*
 * Turns a CTC pack's metadata into a checked geometry, stopping at the first rule it breaks. One
 * table of keys drives three passes: read the values, refuse zeros, refuse what exceeds a ceiling.
 * The rules that relate values to each other follow, and the tensor count comes last, so the
 * caller's counting function is only given a geometry that has passed all the other checks.
 */
#include "models/parakeet/ctc_metadata.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "common/checked_math.h"
#include "packs/pack_metadata.h"

namespace vestral::models::parakeet {

using ggml_runtime::MetadataEntryError;

namespace {

std::unexpected<MetadataEntryError> invalid(const char* key, std::string message) {
    return std::unexpected(MetadataEntryError{MetadataEntryError::Kind::Invalid, key, std::move(message)});
}

}  // namespace

std::expected<ParakeetCtcGeometry, MetadataEntryError> check_parakeet_ctc_metadata(const ggml_runtime::GgufMetadata& import_values,
                                                                                  const FastConformerBindingCount& encoder_bindings) {
    ParakeetCtcGeometry g;
    struct Field {
        const char* key;
        std::uint64_t* value;
        std::uint64_t ceiling;  // 0: none
    };
    // The value pointers aim into the local g, so reading through the table fills the result.
    // Table order also decides which key is reported when several fail the same pass.
    const Field fields[] = {
        {"parakeet.n_layers", &g.n_layers, 512},
        {"parakeet.hidden_size", &g.hidden_size, 65536},
        {"parakeet.n_heads", &g.n_heads, 1024},
        {"parakeet.head_dim", &g.head_dim, 65536},
        {"parakeet.ffn_dim", &g.ffn_dim, 262144},
        {"parakeet.conv_kernel", &g.conv_kernel, 4096},
        {"parakeet.n_mels", &g.n_mels, 4096},
        {"parakeet.subsampling_factor", &g.subsampling_factor, 0},
        {"parakeet.subsampling_channels", &g.subsampling_channels, 65536},
        {"parakeet.vocab_size", &g.vocab_size, 1'000'000},
    };
    for (const auto& f : fields) {
        auto v = ggml_runtime::require_metadata_u64(import_values, f.key);
        if (!v) return std::unexpected(v.error());
        *f.value = *v;
    }
    // The blank id stays out of the table because it is narrowed to 32 bits and because 0 is a
    // valid id, which the positive check would refuse.
    auto blank = ggml_runtime::require_metadata_u64(import_values, "ctc.blank_token_id");
    if (!blank) return std::unexpected(blank.error());
    auto blank32 = ggml_runtime::metadata_value_to_u32(*blank, "ctc.blank_token_id");
    if (!blank32) return std::unexpected(blank32.error());
    g.blank_token_id = *blank32;

    for (const auto& f : fields) {
        if (auto ok = ggml_runtime::require_positive_metadata_value(*f.value, f.key); !ok) return std::unexpected(ok.error());
    }
    for (const auto& f : fields) {
        if (f.ceiling == 0) continue;
        if (auto ok = ggml_runtime::check_metadata_value_ceiling(*f.value, f.ceiling, f.key); !ok) return std::unexpected(ok.error());
    }
    // The shared graph has three stride-2 subsampling stages.
    if (g.subsampling_factor != 8) {
        return invalid("parakeet.subsampling_factor",
                       fmt::format("the shared graph fixes three stride-2 subsampling stages (factor {}), got {}", 8, g.subsampling_factor));
    }
    // Ids run from 0 to vocab_size - 1: with 1025 entries, blank 1024 passes and 1025 is refused.
    if (g.blank_token_id >= g.vocab_size) {
        return invalid("ctc.blank_token_id", fmt::format("blank {} out of range for vocab_size {}", g.blank_token_id, g.vocab_size));
    }
    // The heads must split the hidden width exactly: 8 heads of 128 fit 1024, while 8 heads of 100
    // give 800 and are refused.
    if (auto width = checked_mul(g.n_heads, g.head_dim); !width || *width != g.hidden_size) {
        return invalid("parakeet.head_dim",
                       fmt::format("head_dim {} * n_heads {} != hidden_size {}", g.head_dim, g.n_heads, g.hidden_size));
    }
    // Padding (K - 1) / 2 on each side keeps the frame count only for an odd kernel.
    if (g.conv_kernel % 2 == 0) {
        // With kernel 31, padding 15 per side turns T frames into T + 30 - 30 = T. With 32 the
        // padding is still 15, leaving T + 30 - 31 = T - 1.
        return invalid("parakeet.conv_kernel", fmt::format("conv_kernel {} must be odd", g.conv_kernel));
    }
    // The CTC head adds its weight and bias.
    const auto obligations = checked_add<std::uint64_t>(encoder_bindings(g), 2).value_or(std::numeric_limits<std::uint64_t>::max());
    if (obligations > PARAKEET_CTC_OBLIGATION_CEILING) {
        return invalid("parakeet.n_layers", fmt::format("geometry constructs {} tensor obligations, exceeding the ceiling {}", obligations,
                                                        PARAKEET_CTC_OBLIGATION_CEILING));
    }
    return g;
}

}  // namespace vestral::models::parakeet
