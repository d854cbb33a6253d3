/*
 * Converts a local checkpoint folder into a runtime pack, refusing any source whose metadata,
 * tensors and tokenizer don't fit together. The metadata and two adaptor widths yield a table of
 * expected names and shapes, which the checkpoint must match exactly. The tokenizer lists are then
 * read and padded to the vocabulary size, the tensors are converted to their pack types, and the
 * result is written. The finished pack is checked as a runtime source and deleted if refused.
 * Failures gather in a FirstFailure, and the explicit returns between phases guard the
 * dereferences that follow them.
 */
#include "models/funasr_nano/import/checkpoint_import.h"

#include <fmt/format.h>

#include <utility>

#include "arch/builtin_inventory.h"
#include "common/first_failure.h"
#include "common/half_float.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "models/funasr_nano/import/runtime_contract.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/pack_tensor_names.h"
#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_tensor_index.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"
#include "packs/pack_metadata.h"

namespace vestral::models::funasr_nano {

namespace {

namespace fs = std::filesystem;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using ggml_runtime::format_dims;
using pack_import::ImportQuantization;
using pack_import::LocalSourceImportError;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

// `w` is the width of the block's input, and only the attention norm and the fused query-key-value
// projection see it; everything after them works in d_model. With w = 560 and d_model = 512,
// .attn.qkv.weight is {1536, 560}. Shapes here are in source order, with output rows first.
void add_sanm_block(FunasrNanoTensorShapes& out, const std::string& prefix, std::uint64_t w, const FunasrNanoEncMeta& e) {
    const std::uint64_t d = e.d_model, f = e.ffn_dim, k = e.fsmn_kernel;
    const std::pair<std::string_view, std::vector<std::uint64_t>> rows[] = {
        {".attn.norm.weight", {w}}, {".attn.norm.bias", {w}},    {".attn.qkv.weight", {3 * d, w}}, {".attn.qkv.bias", {3 * d}},
        {".attn.out.weight", {d, d}}, {".attn.out.bias", {d}},   {".attn.fsmn.weight", {d, 1, k}}, {".ffn.norm.weight", {d}},
        {".ffn.norm.bias", {d}},    {".ffn.up.weight", {f, d}}, {".ffn.up.bias", {f}},            {".ffn.down.weight", {d, f}},
        {".ffn.down.bias", {d}},
    };
    for (const auto& [suffix, shape] : rows) out.emplace(prefix + std::string(suffix), shape);
}

// First matching rule: f32 for vectors, norms, biases and FSMN kernels; f16 unless quantizing a
// 32-aligned weight; q8_0 for the audio side and rows not a multiple of 256; else the request.
GgufPackTensorType element_type(std::string_view name, const std::vector<std::uint64_t>& shape, ImportQuantization q) {
    if (shape.size() != 2 || name.find("norm") != std::string_view::npos || name.ends_with(".bias") || name.find(".fsmn.") != std::string_view::npos) {
        return GgufPackTensorType::F32;
    }
    // The last source dimension is the row length, which is what quantized blocks must divide. A
    // 560-wide row leaves 16 over 32 and stays f16 even when quantizing; a 512-wide row under
    // "enc." becomes q8_0; a 1024-wide decoder row gets the requested type.
    const std::uint64_t ne0 = shape.back();
    if (q == ImportQuantization::None || !name.ends_with(".weight") || ne0 % 32 != 0) return GgufPackTensorType::F16;
    // The decoder's blocks are named "blk." with no prefix, so these three prefixes pick out the
    // audio side alone. A renamed audio tensor would fall through to the requested type.
    if (ne0 % 256 != 0 || name.starts_with("enc.") || name.starts_with("tp.") || name.starts_with("adaptor.")) return GgufPackTensorType::Q8_0;
    return pack_import::quantized_import_type(q);
}

// Converts the tensors in the order of the checkpoint's table and holds all of the converted bytes
// in memory until the pack is written. It does not compare shapes with the metadata, so the caller
// must have matched the checkpoint against the expected table first.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> convert_funasr_nano_tensors(const pack_import::MappedSafetensorsFile& checkpoint,
                                                                                                ImportQuantization q) {
    const auto pack_name = [](const auto& t) { return std::optional<std::string_view>(t.name); };
    // Tensors keep their source names in the pack, so the names are checked before any data is
    // read.
    if (auto names = pack_import::check_pack_tensor_names(checkpoint.table().tensors, pack_name); !names) return std::unexpected(names.error());
    std::vector<OwnedPackTensor> out;
    FirstFailure<LocalSourceImportError> convert;
    for (const auto& t : checkpoint.table().tensors) {
        // Pack dimensions list the fastest-varying one first, the reverse of safetensors. A source
        // shape of {1536, 560} becomes {560, 1536} and describes the same row-major layout, so no
        // transpose is needed.
        OwnedPackTensor c{t.name, {t.shape.rbegin(), t.shape.rend()}, {}, element_type(t.name, t.shape, q)};
        if (c.type == GgufPackTensorType::F16) {
            if (auto halves = convert.value([&] { return pack_import::read_safetensors_f16_bytes(checkpoint, t); })) {
                c.bytes = std::move(*halves);
            }
        } else if (c.type != GgufPackTensorType::F32) {
            c.bytes = convert.take([&] { return pack_import::quantized_entry_bytes("funasr-nano", t.name, {}, checkpoint, t, c.type, c.dims); });
        } else if (auto values = convert.value([&] { return pack_import::read_safetensors_f32_values(checkpoint, t); })) {
            c.bytes = pack_import::f32_bytes(*values);
        }
        // Leaves before the push, so a tensor whose bytes could not be read never enters the list.
        if (!convert) return std::move(convert).failure();
        out.push_back(std::move(c));
    }
    return out;
}

// H, the rows of linear1 (which linear2 must read), and G, the rows of the blocks' FFN up.
std::expected<std::pair<std::uint64_t, std::uint64_t>, LocalSourceImportError> adaptor_widths(const pack_import::MappedSafetensorsFile& checkpoint,
                                                                                              const FunasrNanoMetaJson& meta) {
    const auto& by_name = checkpoint.by_name();
    // Returns a pointer to the shape held by the checkpoint, so it is valid only while the
    // checkpoint lives. `min_rank` covers the highest index the caller reads: 1 for [0], 2 for
    // [1].
    auto rows = [&](std::string_view name, std::size_t min_rank) -> std::expected<const std::vector<std::uint64_t>*, LocalSourceImportError> {
        auto it = by_name.find(name);
        if (it == by_name.end()) return import_refusal(fmt::format("funasr-nano source is missing tensor '{}'", name));
        if (it->second->shape.size() < min_rank) {
            return import_refusal(fmt::format("funasr-nano tensor '{}' has shape {}, expected at least {} dims", name, format_dims(it->second->shape), min_rank));
        }
        return &it->second->shape;
    };
    using Refusal = LocalSourceImportError;
    FirstFailure<Refusal> check;
    auto linear1 = check.value([&] { return rows("adaptor.linear1.weight", 1); });
    const std::uint64_t h = linear1 ? (**linear1)[0] : 0;
    auto linear2 = check.value([&] { return rows("adaptor.linear2.weight", 2); });
    // The condition is evaluated before refuse_if is entered, even when an earlier step has
    // failed, so `linear2` has to be tested before it is dereferenced.
    check.refuse_if(linear2 && (**linear2)[1] != h, [&] {
        return Refusal::text(fmt::format("funasr-nano adaptor.linear2 input dim disagrees with adaptor.linear1 output dim {}", h));
    });
    // Block 0 speaks for all adaptor blocks. Its width goes into the expected shape table, which
    // then holds every other block to the same value.
    auto up = check.value([&] { return rows("adaptor.blk.0.ffn.up.weight", 1); });
    const std::uint64_t g = up ? (**up)[0] : 0;
    // The runtime's adaptor widens by 4 and its blocks narrow by 4; other widths would be refused
    // by the written pack's contract with a less telling text.
    check.refuse_if(h != kAdaptorMlpExpansion * meta.adp.encoder_dim, [&] {
        return Refusal::text(fmt::format("funasr-nano adaptor {} has {} rows, expected {}", "linear1", h, kAdaptorMlpExpansion * meta.adp.encoder_dim));
    });
    // The remainder is tested as well because integer division rounds down: an llm_dim of 1026
    // divided by 4 gives 256 and would accept 256 rows. With an llm_dim of 1024, 256 rows pass.
    check.refuse_if(meta.adp.llm_dim % kAdaptorFfnReduction != 0 || g != meta.adp.llm_dim / kAdaptorFfnReduction, [&] {
        return Refusal::text(fmt::format("funasr-nano adaptor {} has {} rows, expected {}", "blk.0.ffn.up", g, meta.adp.llm_dim / kAdaptorFfnReduction));
    });
    return std::move(check).result(std::pair{h, g});
}

// Expects the token list after padding, so that its size equals the vocabulary size named in the
// message. With 100 real tokens padded to 128, id 99 can pass, id 110 lands on a placeholder and
// is refused, and id 128 is out of range. Returns nullopt when all three ids are usable.
std::optional<std::string> check_funasr_nano_special_token_ids(const FunasrNanoLlmMeta& llm, const std::vector<std::string>& tokens) {
    const std::pair<std::string_view, std::uint32_t> ids[] = {{"chatml_im_start_token_id", llm.chatml_im_start_token_id},
                                                              {"chatml_im_end_token_id", llm.chatml_im_end_token_id},
                                                              {"endoftext_token_id", llm.endoftext_token_id}};
    for (auto [name, id] : ids) {
        if (id >= tokens.size()) return fmt::format("funasr-nano meta {} {} is outside the declared vocab size {}", name, id, llm.vocab_size);
        // The prefix must match the one used when the converter pads the token list; changing one
        // alone would let placeholder ids through.
        if (tokens[id].empty() || tokens[id].starts_with("<unused_")) return fmt::format("funasr-nano meta {} {} points at an unused placeholder token", name, id);
    }
    return std::nullopt;
}

// Takes both token lists by value and moves them into the map, which spares a copy of the whole
// vocabulary when the caller gives up its own.
std::expected<ggml_runtime::PackMetadataMap, LocalSourceImportError> build_funasr_nano_pack_metadata(const pack_import::LocalSourceConverterRequest& r,
                                                                                                    const FunasrNanoMetaJson& m,
                                                                                                    std::vector<std::string> tokens,
                                                                                                    std::vector<std::string> merges) {
    ggml_runtime::PackMetadataMap out;
    // The identifier as given, blanks kept, completed by the variant when there is one.
    const std::optional<std::string_view> variant = r.variant ? std::optional<std::string_view>(*r.variant) : std::nullopt;
    ggml_runtime::put_pack_metadata_string(out, "vestral.model.id", pack_import::format_import_source_name(r.package_id, variant));
    ggml_runtime::put_pack_metadata_string(out, "tokenizer.ggml.model", "gpt2");
    const ggml_runtime::PackU32Entry values[] = {
        {"funasr.enc.n_layers", m.enc.n_layers},
        {"funasr.enc.tp_blocks", m.enc.tp_blocks},
        {"funasr.enc.d_model", m.enc.d_model},
        {"funasr.enc.n_heads", m.enc.n_heads},
        {"funasr.enc.head_dim", m.enc.head_dim},
        {"funasr.enc.ffn_dim", m.enc.ffn_dim},
        {"funasr.enc.fsmn_kernel", m.enc.fsmn_kernel},
        {"funasr.enc.feature_dim", m.enc.feature_dim},
        {"funasr.adp.n_layers", m.adp.n_layers},
        {"funasr.adp.n_heads", m.adp.n_heads},
        {"funasr.adp.encoder_dim", m.adp.encoder_dim},
        {"funasr.adp.llm_dim", m.adp.llm_dim},
        {"funasr.llm.n_layers", m.llm.n_layers},
        {"funasr.llm.d_model", m.llm.d_model},
        {"funasr.llm.n_heads", m.llm.n_heads},
        {"funasr.llm.n_kv_heads", m.llm.n_kv_heads},
        {"funasr.llm.head_dim", m.llm.head_dim},
        {"funasr.llm.ffn_dim", m.llm.ffn_dim},
        {"funasr.llm.vocab_size", m.llm.vocab_size},
        {"funasr.llm.max_positions", m.llm.max_positions},
        {"funasr.llm.chatml_im_start_token_id", m.llm.chatml_im_start_token_id},
        {"funasr.llm.chatml_im_end_token_id", m.llm.chatml_im_end_token_id},
        {"funasr.llm.endoftext_token_id", m.llm.endoftext_token_id},
    };
    // Range checking happens here for the whole table. The entry that does not fit u32 comes back
    // with its key and value, and the import is refused instead of storing a truncated number.
    const auto too_wide = ggml_runtime::put_pack_metadata_u32_entries(out, values);
    if (too_wide) return import_refusal(fmt::format("funasr-nano {} {}: value does not fit target u32", too_wide->key, too_wide->value));
    ggml_runtime::put_pack_metadata_string_array(out, "tokenizer.ggml.tokens", std::move(tokens));
    ggml_runtime::put_pack_metadata_string_array(out, "tokenizer.ggml.merges", std::move(merges));
    pack_import::put_provenance_metadata(out, r);
    return out;
}

// The written pack as the runtime will read it: its contract, then its tokenizer.
std::optional<std::string> runtime_refusal(const ggml_runtime::RuntimeSource& pack, const pack_import::WrittenPackCheck& check_tokenizer) {
    // The tokenizer check runs only on a pack that already meets the contract; nullopt from both
    // means the pack is accepted.
    if (auto problem = validate_funasr_nano_runtime_contract(pack)) return problem;
    return check_tokenizer(pack);
}

// `mlp_width` rows of adaptor.linear1, `ffn_width` rows of the adaptor blocks' FFN up projection.
FunasrNanoTensorShapes expected_funasr_nano_source_tensors(const FunasrNanoMetaJson& meta, std::uint64_t mlp_width, std::uint64_t ffn_width) {
    // The table has to be complete as well as correct: a tensor left out here makes the converter
    // refuse a source that carries it, and one added here makes it refuse a source that lacks it.
    FunasrNanoTensorShapes out;
    const FunasrNanoEncMeta& e = meta.enc;
    // Only the first encoder block reads the LFR features. With 560 features and a d_model of 512,
    // enc.blk.0 takes 560-wide input and enc.blk.1 onwards take 512.
    for (std::uint64_t i = 0; i < e.n_layers; ++i) add_sanm_block(out, fmt::format("enc.blk.{}", i), i == 0 ? e.feature_dim : e.d_model, e);
    // These blocks have the same layout but never see the features, so the first one takes d_model
    // as well.
    for (std::uint64_t i = 0; i < e.tp_blocks; ++i) add_sanm_block(out, fmt::format("tp.blk.{}", i), e.d_model, e);
    const std::uint64_t d = e.d_model, l = meta.adp.llm_dim, h = mlp_width, g = ffn_width;
    // The braces make a one-element list holding d; parentheses would make a vector of d zeros.
    for (std::string_view name : {"enc.after_norm.weight", "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"}) out.emplace(name, std::vector{d});
    out.emplace("adaptor.linear1.weight", std::vector{h, d});
    out.emplace("adaptor.linear1.bias", std::vector{h});
    out.emplace("adaptor.linear2.weight", std::vector{l, h});
    out.emplace("adaptor.linear2.bias", std::vector{l});
    // Each block keeps the llm_dim width in attention, where all projections are square, and its
    // feed-forward part goes from l down to g and back.
    for (std::uint64_t i = 0; i < meta.adp.n_layers; ++i) {
        const std::string p = fmt::format("adaptor.blk.{}.", i);
        const std::pair<std::string_view, std::vector<std::uint64_t>> rows[] = {
            {"attn.norm.weight", {l}}, {"attn.norm.bias", {l}}, {"attn.q.weight", {l, l}}, {"attn.q.bias", {l}},
            {"attn.k.weight", {l, l}}, {"attn.k.bias", {l}},    {"attn.v.weight", {l, l}}, {"attn.v.bias", {l}},
            {"attn.out.weight", {l, l}}, {"attn.out.bias", {l}}, {"ffn.norm.weight", {l}}, {"ffn.norm.bias", {l}},
            {"ffn.up.weight", {g, l}}, {"ffn.up.bias", {g}},    {"ffn.down.weight", {l, g}}, {"ffn.down.bias", {l}},
        };
        for (const auto& [suffix, shape] : rows) out.emplace(p + std::string(suffix), shape);
    }
    const FunasrNanoLlmMeta& m = meta.llm;
    // The projection widths come from heads times head_dim, which need not equal d_model. With 16
    // heads, 8 key-value heads and a head_dim of 128, q is 2048 and r is 1024, while d_model may
    // be 1024.
    const std::uint64_t dm = m.d_model, q = m.n_heads * m.head_dim, r = m.n_kv_heads * m.head_dim, p = m.ffn_dim;
    out.emplace("token_embd.weight", std::vector{m.vocab_size, dm});
    // The output matrix is required as a tensor of its own, so a source that ties it to the
    // embedding and stores only one of them is refused.
    out.emplace("output.weight", std::vector{m.vocab_size, dm});
    out.emplace("output_norm.weight", std::vector{dm});
    for (std::uint64_t i = 0; i < m.n_layers; ++i) {
        const std::string b = fmt::format("blk.{}.", i);
        // The query and key norms are head_dim long because they act on a single head. No bias is
        // listed for these layers, so a source that has one is refused as carrying an unexpected
        // tensor.
        const std::pair<std::string_view, std::vector<std::uint64_t>> rows[] = {
            {"attn_norm.weight", {dm}}, {"attn_q.weight", {q, dm}},       {"attn_k.weight", {r, dm}},     {"attn_v.weight", {r, dm}},
            {"attn_output.weight", {dm, q}}, {"attn_q_norm.weight", {m.head_dim}}, {"attn_k_norm.weight", {m.head_dim}},
            {"ffn_norm.weight", {dm}},  {"ffn_gate.weight", {p, dm}},     {"ffn_up.weight", {p, dm}},     {"ffn_down.weight", {dm, p}},
        };
        for (const auto& [suffix, shape] : rows) out.emplace(b + std::string(suffix), shape);
    }
    return out;
}

}  // namespace

// Looks only for the two files and reads neither. The error_code overloads make a missing or
// unreadable path answer false instead of throwing.
bool is_funasr_nano_checkpoint_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / kFunasrNanoMetaFile, ec) && fs::is_regular_file(folder / "model.safetensors", ec);
}

std::expected<fs::path, LocalSourceImportError> convert_local_funasr_nano_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& r, const pack_import::WrittenPackCheck& check_tokenizer) {
    using Refusal = LocalSourceImportError;
    // Steps passed as callables may dereference the results of earlier ones, which relies on
    // `value` not running its callable once a failure is held. Conditions given to refuse_if are
    // evaluated regardless and need their own guards.
    FirstFailure<Refusal> import;
    import.take(pack_import::check_pack_output_extension(r.output_path));
    import.refuse_if(trim_unicode_whitespace(r.package_id).empty(), [] { return Refusal::text("funasr-nano local-source converter requires non-empty model_id"); });
    auto meta = import.value([&] { return read_funasr_nano_meta_json(r.source_root, kFunasrNanoMetaFile); });
    auto checkpoint = import.value([&] { return pack_import::open_mapped_safetensors_at(r.source_root / "model.safetensors"); });
    // The metadata is dereferenced only when nothing has failed so far; otherwise `meta` may hold
    // no value.
    if (auto problem = import ? validate_funasr_nano_meta(*meta) : std::nullopt) import.fail(Refusal::text(std::move(*problem)));
    // Every request's LFR rows are this wide; another width would import and then fail every request.
    import.refuse_if(meta && meta->enc.feature_dim != kFunasrNanoFeatureDim, [&] {
        return Refusal::text(fmt::format("funasr-nano meta 'enc.feature_dim' {} must be {}, the 7 × 80 LFR width", meta->enc.feature_dim, kFunasrNanoFeatureDim));
    });
    auto widths = import.value([&] { return adaptor_widths(*checkpoint, *meta); });
    // Everything below dereferences `meta`, `checkpoint` and `widths` directly, so a failure must
    // leave here.
    if (!import) return std::move(import).failure();

    const FunasrNanoTensorShapes expected = expected_funasr_nano_source_tensors(*meta, widths->first, widths->second);
    const auto& source = checkpoint->by_name();
    // First direction of the match: each expected tensor must be present with exactly the expected
    // shape, compared in source order.
    for (const auto& [name, shape] : expected) {
        auto it = source.find(name);
        import.refuse_if(it == source.end(), [&] { return Refusal::text(fmt::format("funasr-nano source is missing tensor '{}'", name)); });
        import.refuse_if(it != source.end() && it->second->shape != shape, [&] {
            return Refusal::text(fmt::format("funasr-nano tensor '{}' has shape {}, expected {}", name, format_dims(it->second->shape), format_dims(shape)));
        });
    }
    // Second direction: nothing beyond the table is allowed. The conversion walks the checkpoint's
    // own tensors, not the table, so without this loop an extra tensor would be written to the
    // pack.
    for (const auto& t : checkpoint->table().tensors) {
        import.refuse_if(!expected.contains(t.name), [&] { return Refusal::text(fmt::format("funasr-nano source carries unexpected tensor '{}'", t.name)); });
    }

    const fs::path tokenizer_folder = r.source_root / "Qwen3-0.6B";
    // The tokenizer is read only after the tensors have matched, so a wrong checkpoint is reported
    // before any tokenizer problem.
    auto tokens = import.value([&] { return pack_import::read_tokenizer_config_json(tokenizer_folder, "funasr-nano"); });
    auto merges = import.value([&] { return pack_import::read_merges_txt(tokenizer_folder, "funasr-nano"); });
    import.refuse_if(tokens && tokens->size() > meta->llm.vocab_size, [&] {
        return Refusal::text(
            fmt::format("funasr-nano tokenizer source carries {} tokens, exceeding the declared vocab size {}", tokens->size(), meta->llm.vocab_size));
    });
    if (!import) return std::move(import).failure();
    // Gives every vocabulary id a token, as the embedding has one row per id. With 100 tokens and
    // a vocabulary of 128, it appends <unused_100> to <unused_127>. The id in the name keeps the
    // placeholders distinct from one another.
    for (std::uint64_t id = tokens->size(); id < meta->llm.vocab_size; ++id) tokens->push_back(fmt::format("<unused_{}>", id));
    // Must follow the padding: before it, an id in the padded range would be reported as outside
    // the vocabulary and not as a placeholder.
    if (auto problem = check_funasr_nano_special_token_ids(meta->llm, *tokens)) import.fail(Refusal::text(std::move(*problem)));

    auto converted = import.value([&] { return convert_funasr_nano_tensors(*checkpoint, r.quantization); });
    // Both lists are moved from here, so neither `tokens` nor `merges` may be read afterwards.
    auto metadata = import.value([&] { return build_funasr_nano_pack_metadata(r, *meta, std::move(*tokens), std::move(*merges)); });
    if (!import) return std::move(import).failure();
    const auto views = ggml_runtime::pack_tensor_views(*converted);
    // On success this yields the written pack as a runtime source, so the check below examines
    // what was written and not the values in memory.
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::BuiltinArchitecture{std::string(kFunasrNanoArchitecture)}, *metadata, views,
                                                    arch::builtin_inventory());
    const std::string output = utf8_lossy_path(r.output_path);
    // The system error is passed on beside the text, which keeps a write failure distinct from a
    // refusal of the source.
    if (!written) return import_write_refusal(written.error().os_error, fmt::format("funasr-nano VSTR writer failed for '{}': {}", output, written.error().message));
    // A pack the runtime would refuse (an empty merge list, say) is not left behind.
    if (auto problem = runtime_refusal(*written, check_tokenizer)) {
        // With an error_code the removal cannot throw on a filesystem error, so the reason for the
        // refusal still reaches the caller if the file can't be deleted.
        std::error_code ec;
        fs::remove(r.output_path, ec);
        return import_refusal(fmt::format("funasr-nano VSTR writer failed for '{}': {}", output, *problem));
    }
    return r.output_path;
}

}  // namespace vestral::models::funasr_nano
