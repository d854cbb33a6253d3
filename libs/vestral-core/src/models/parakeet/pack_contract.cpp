#include "models/parakeet/pack_contract.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <utility>

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/pack_metadata.h"

namespace vestral::models::parakeet {

using ggml_runtime::MetadataEntryError;

namespace {

constexpr std::uint64_t kObligationCeiling = 1'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kOutdatedHint =
    "this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack";

std::unexpected<MetadataEntryError> invalid_key(const char* key, std::string message) {
    return std::unexpected(MetadataEntryError{MetadataEntryError::Kind::Invalid, key, std::move(message)});
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kMax : out;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::expected<void, std::string> check_obligations(const ggml_runtime::GgufTensorIndex& index, const std::vector<TensorObligation>& list,
                                                   registry::TensorContractUser user) {
    if (auto failure = registry::check_tensor_shape_contract(index, list)) {
        return std::unexpected(fmt::format("runtime tensor contract validation failed: {}", registry::tensor_contract_failure_text(user, *failure)));
    }
    return {};
}

std::string wrap_metadata(const char* family, const MetadataEntryError& e) {
    return fmt::format("{} runtime metadata contract validation failed: {} ({})", family, e.to_string(), kOutdatedHint);
}

std::optional<std::string> check_pack_file(const ggml_runtime::RuntimeSource& pack,
                                           std::expected<void, std::string> (*check)(const ggml_runtime::GgufMetadata&,
                                                                                     const ggml_runtime::GgufTensorIndex&)) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return metadata.error().message;
    auto index = ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return index.error().message;
    if (auto ok = check(*metadata, *index); !ok) return ok.error();
    return std::nullopt;
}

}  // namespace

FastConformerGeometry fastconformer_geometry(const ParakeetCtcRuntimeConfig& c) {
    return {c.n_layers, c.hidden_size, c.ffn_dim, c.conv_kernel, c.n_heads, c.head_dim, c.n_mels, c.subsampling_channels, true};
}

FastConformerGeometry fastconformer_geometry(const ParakeetTdtRuntimeConfig& c) {
    return {c.n_layers, c.hidden_size, c.ffn_dim, c.conv_kernel, c.n_heads, c.head_dim, c.n_mels, c.subsampling_channels, false};
}

std::expected<ParakeetCtcRuntimeConfig, MetadataEntryError> read_parakeet_ctc_config(const ggml_runtime::GgufMetadata& metadata) {
    return check_parakeet_ctc_metadata(metadata, [](const ParakeetCtcRuntimeConfig& c) {
        return fastconformer::count_fastconformer_obligations(fastconformer_geometry(c));
    });
}

std::expected<ParakeetTdtRuntimeConfig, MetadataEntryError> check_parakeet_tdt_metadata(const ggml_runtime::GgufMetadata& metadata) {
    ParakeetTdtRuntimeConfig c;
    std::uint64_t scale_input = 0;
    struct Field {
        const char* key;
        std::uint64_t* value;
    };
    // Reading order; the blank id is read (and narrowed) between vocab_size and pred_hidden.
    const Field first[] = {
        {"parakeet-tdt.n_layers", &c.n_layers},
        {"parakeet-tdt.hidden_size", &c.hidden_size},
        {"parakeet-tdt.n_heads", &c.n_heads},
        {"parakeet-tdt.head_dim", &c.head_dim},
        {"parakeet-tdt.ffn_dim", &c.ffn_dim},
        {"parakeet-tdt.conv_kernel", &c.conv_kernel},
        {"parakeet-tdt.n_mels", &c.n_mels},
        {"parakeet-tdt.subsampling_factor", &c.subsampling_factor},
        {"parakeet-tdt.subsampling_channels", &c.subsampling_channels},
        {"parakeet-tdt.scale_input", &scale_input},
        {"parakeet-tdt.vocab_size", &c.vocab_size},
    };
    const Field second[] = {
        {"parakeet-tdt.pred_hidden", &c.pred_hidden},
        {"parakeet-tdt.pred_layers", &c.pred_layers},
        {"parakeet-tdt.joint_hidden", &c.joint_hidden},
        {"parakeet-tdt.n_durations", &c.n_durations},
        {"parakeet-tdt.max_symbols_per_step", &c.max_symbols_per_step},
    };
    auto read = [&](const Field& f) -> std::expected<void, MetadataEntryError> {
        auto v = ggml_runtime::require_import_u64_entry(metadata, f.key);
        if (!v) return std::unexpected(v.error());
        *f.value = *v;
        return {};
    };
    for (const Field& f : first) {
        if (auto ok = read(f); !ok) return std::unexpected(ok.error());
    }
    auto blank = ggml_runtime::require_import_u64_entry(metadata, "parakeet-tdt.blank_token_id");
    if (!blank) return std::unexpected(blank.error());
    auto blank32 = ggml_runtime::metadata_value_to_u32(*blank, "parakeet-tdt.blank_token_id");
    if (!blank32) return std::unexpected(blank32.error());
    c.blank_token_id = *blank32;
    for (const Field& f : second) {
        if (auto ok = read(f); !ok) return std::unexpected(ok.error());
    }
    const Field positive[] = {
        first[0], first[1], first[2], first[3], first[4], first[5], first[6], first[7], first[8], first[10],
        second[0], second[1], second[2], second[3], second[4],
    };
    for (const Field& f : positive) {
        if (auto ok = ggml_runtime::require_positive_metadata_value(*f.value, f.key); !ok) return std::unexpected(ok.error());
    }
    struct Ceiling {
        const Field& field;
        std::uint64_t ceiling;
    };
    const Ceiling ceilings[] = {
        {first[0], 512},    {first[1], 65536},  {first[2], 1024},  {first[3], 65536},  {first[4], 262144},
        {first[5], 4096},   {first[6], 4096},   {first[8], 65536}, {first[10], 1'000'000}, {second[0], 65536},
        {second[2], 65536}, {second[3], 1024},  {second[4], 1024},
    };
    for (const Ceiling& r : ceilings) {
        if (auto ok = ggml_runtime::check_metadata_value_ceiling(*r.field.value, r.ceiling, r.field.key); !ok) return std::unexpected(ok.error());
    }
    if (c.subsampling_factor != 8) {
        return invalid_key("parakeet-tdt.subsampling_factor",
                       fmt::format("the shared graph fixes three stride-2 subsampling stages (factor {}), got {}", 8, c.subsampling_factor));
    }
    if (std::uint64_t{c.blank_token_id} + 1 != c.vocab_size) {
        return invalid_key("parakeet-tdt.blank_token_id",
                       fmt::format("blank {} must be the last vocab slot (vocab_size {})", c.blank_token_id, c.vocab_size));
    }
    if (std::uint64_t width = 0; __builtin_mul_overflow(c.n_heads, c.head_dim, &width) || width != c.hidden_size) {
        return invalid_key("parakeet-tdt.head_dim",
                       fmt::format("head_dim {} * n_heads {} != hidden_size {}", c.head_dim, c.n_heads, c.hidden_size));
    }
    if (c.pred_layers != 2) {
        return invalid_key("parakeet-tdt.pred_layers", fmt::format("parakeet-tdt runtime supports pred_layers 2 only, got {}", c.pred_layers));
    }
    // Padding (K - 1) / 2 on each side keeps the frame count only for an odd kernel.
    if (c.conv_kernel % 2 == 0) {
        return invalid_key("parakeet-tdt.conv_kernel", fmt::format("conv_kernel {} must be odd", c.conv_kernel));
    }
    const auto it = metadata.values.find("parakeet-tdt.durations");
    const auto* durations = it == metadata.values.end() ? nullptr : std::get_if<std::vector<std::uint32_t>>(&it->second.v);
    if (durations == nullptr) return invalid_key("parakeet-tdt.durations", "missing durations array");
    bool contiguous = durations->size() == c.n_durations;
    for (std::size_t i = 0; contiguous && i < durations->size(); ++i) contiguous = (*durations)[i] == i;
    if (!contiguous) {
        return invalid_key("parakeet-tdt.durations",
                       fmt::format("durations [{}] must be the contiguous range 0..{}", fmt::join(*durations, ", "), c.n_durations));
    }
    const std::uint64_t count = saturating_add(fastconformer::count_fastconformer_obligations(fastconformer_geometry(c)), 15);
    if (count > kObligationCeiling) {
        return invalid_key("parakeet-tdt.n_layers", fmt::format("geometry constructs {} tensor obligations, exceeding the ceiling {}", count,
                                                            kObligationCeiling));
    }
    c.scale_input = scale_input != 0;
    return c;
}

std::vector<TensorObligation> parakeet_ctc_tensor_obligations(const ParakeetCtcRuntimeConfig& c) {
    auto out = fastconformer::fastconformer_encoder_obligations(fastconformer_geometry(c));
    out.push_back({"ctc.head.weight", registry::ExactDims{{c.hidden_size, c.vocab_size}},
                   "CTC head must be ggml [hidden_size, vocab] for the ordered head matmul"});
    out.push_back({"ctc.head.bias", registry::VectorLen{c.vocab_size}, "CTC head bias must span the vocab"});
    return out;
}

std::vector<TensorObligation> parakeet_tdt_tensor_obligations(const ParakeetTdtRuntimeConfig& c) {
    auto out = fastconformer::fastconformer_encoder_obligations(fastconformer_geometry(c));
    const std::uint64_t p = c.pred_hidden, j = c.joint_hidden, p4 = saturating_mul(4, c.pred_hidden);
    const std::uint64_t vd = saturating_add(c.vocab_size, c.n_durations);
    out.push_back({"enc.proj.weight", registry::ExactDims{{c.hidden_size, j}}, "joint encoder projection must be ggml [hidden_size, joint_hidden]"});
    out.push_back({"enc.proj.bias", registry::VectorLen{j}, "joint encoder projection bias must span joint_hidden"});
    out.push_back({"dec.embed.weight", registry::ExactDims{{p, c.vocab_size}}, "predictor embedding must be ggml [pred_hidden, vocab_size]"});
    for (std::uint64_t l = 0; l < c.pred_layers; ++l) {
        for (const char* w : {"w_ih", "w_hh"}) {
            out.push_back({fmt::format("dec.lstm.{}.{}", l, w), registry::ExactDims{{p, p4}},
                           "LSTM gate weight must be ggml [pred_hidden, 4*pred_hidden]"});
        }
        for (const char* b : {"b_ih", "b_hh"}) {
            out.push_back({fmt::format("dec.lstm.{}.{}", l, b), registry::VectorLen{p4}, "LSTM gate bias must span 4*pred_hidden"});
        }
    }
    out.push_back({"joint.pred.weight", registry::ExactDims{{p, j}}, "predictor projection must be ggml [pred_hidden, joint_hidden]"});
    out.push_back({"joint.pred.bias", registry::VectorLen{j}, "predictor projection bias must span joint_hidden"});
    out.push_back({"joint.out.weight", registry::ExactDims{{j, vd}}, "fused joint head must be ggml [joint_hidden, vocab + durations]"});
    out.push_back({"joint.out.bias", registry::VectorLen{vd}, "fused joint head bias must span vocab + durations"});
    return out;
}

std::expected<void, std::string> check_parakeet_ctc_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                                   const ggml_runtime::GgufTensorIndex& index) {
    auto config = read_parakeet_ctc_config(metadata);
    if (!config) return std::unexpected(wrap_metadata("parakeet-ctc", config.error()));
    return check_obligations(index, parakeet_ctc_tensor_obligations(*config), registry::TensorContractUser::ParakeetCtc);
}

std::expected<void, std::string> check_parakeet_tdt_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                                   const ggml_runtime::GgufTensorIndex& index) {
    auto config = check_parakeet_tdt_metadata(metadata);
    if (!config) return std::unexpected(wrap_metadata("parakeet-tdt", config.error()));
    return check_obligations(index, parakeet_tdt_tensor_obligations(*config), registry::TensorContractUser::ParakeetTdt);
}

std::optional<std::string> parakeet_ctc_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return check_pack_file(pack, check_parakeet_ctc_pack_contract);
}

std::optional<std::string> parakeet_tdt_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return check_pack_file(pack, check_parakeet_tdt_pack_contract);
}

}  // namespace vestral::models::parakeet
