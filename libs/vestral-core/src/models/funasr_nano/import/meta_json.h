/*
 * Holds the parsed document as plain records and declares the two steps that handle it. Each
 * record carries a json_record table that pairs JSON keys with members, and the top record nests
 * the three parts. Reading fills the records; validation then looks at all three together, since
 * some widths appear in two parts and have to agree. A record that was only read has not had its
 * geometry checked.
 */
#pragma once
// funasr_nano_meta.json: the SAN-M encoder, adaptor and language-model geometry a FunASR-Nano
// source folder declares, and the checks it must pass before any tensor is looked at.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "pack_import/local_source_import_error.h"

namespace vestral::models::funasr_nano {

// Sizes start at 0, which validate_funasr_nano_meta refuses, and n_heads × head_dim must equal
// d_model.
struct FunasrNanoEncMeta {
    std::uint64_t n_layers = 0, tp_blocks = 0, d_model = 0, n_heads = 0, head_dim = 0, ffn_dim = 0, fsmn_kernel = 0, feature_dim = 0;
    // Optional because the runtime has its own constant: an absent value passes, and a given one
    // has to match 1e-5 within the tolerance.
    std::optional<double> layer_norm_eps;
    // A member added above also needs an entry here to be read and, if it must be positive, one in
    // the validator's sizes table.
    static constexpr auto json_record = json::record(
        "FunasrNanoEncMeta", json::lenient, json::field("n_layers", &FunasrNanoEncMeta::n_layers),
        json::field("tp_blocks", &FunasrNanoEncMeta::tp_blocks), json::field("d_model", &FunasrNanoEncMeta::d_model),
        json::field("n_heads", &FunasrNanoEncMeta::n_heads), json::field("head_dim", &FunasrNanoEncMeta::head_dim),
        json::field("ffn_dim", &FunasrNanoEncMeta::ffn_dim), json::field("fsmn_kernel", &FunasrNanoEncMeta::fsmn_kernel),
        json::field("feature_dim", &FunasrNanoEncMeta::feature_dim), json::field("layer_norm_eps", &FunasrNanoEncMeta::layer_norm_eps));
};

// Both widths repeat a neighbour's: encoder_dim must equal enc.d_model, and llm_dim must equal
// llm.d_model.
struct FunasrNanoAdpMeta {
    std::uint64_t n_layers = 0, n_heads = 0, llm_dim = 0, encoder_dim = 0;
    static constexpr auto json_record =
        json::record("FunasrNanoAdpMeta", json::lenient, json::field("n_layers", &FunasrNanoAdpMeta::n_layers),
                     json::field("n_heads", &FunasrNanoAdpMeta::n_heads), json::field("llm_dim", &FunasrNanoAdpMeta::llm_dim),
                     json::field("encoder_dim", &FunasrNanoAdpMeta::encoder_dim));
};

// Here n_heads must be a multiple of n_kv_heads, and vocab_size may not exceed kMaxGgufBpeTokens.
// The validator does not tie head_dim to d_model as it does for the encoder.
struct FunasrNanoLlmMeta {
    std::uint64_t n_layers = 0, d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, ffn_dim = 0, vocab_size = 0, max_positions = 0;
    // Checked like layer_norm_eps, against 1000000 and 1e-6.
    std::optional<double> rope_theta, rms_norm_eps;
    // These are token ids, not sizes, so the positive check leaves them out and 0 is not refused
    // there.
    std::uint32_t chatml_im_start_token_id = 0, chatml_im_end_token_id = 0, endoftext_token_id = 0;
    static constexpr auto json_record = json::record(
        "FunasrNanoLlmMeta", json::lenient, json::field("n_layers", &FunasrNanoLlmMeta::n_layers),
        json::field("d_model", &FunasrNanoLlmMeta::d_model), json::field("n_heads", &FunasrNanoLlmMeta::n_heads),
        json::field("n_kv_heads", &FunasrNanoLlmMeta::n_kv_heads), json::field("head_dim", &FunasrNanoLlmMeta::head_dim),
        json::field("ffn_dim", &FunasrNanoLlmMeta::ffn_dim), json::field("vocab_size", &FunasrNanoLlmMeta::vocab_size),
        json::field("max_positions", &FunasrNanoLlmMeta::max_positions), json::field("rope_theta", &FunasrNanoLlmMeta::rope_theta),
        json::field("rms_norm_eps", &FunasrNanoLlmMeta::rms_norm_eps),
        json::field("chatml_im_start_token_id", &FunasrNanoLlmMeta::chatml_im_start_token_id),
        json::field("chatml_im_end_token_id", &FunasrNanoLlmMeta::chatml_im_end_token_id),
        json::field("endoftext_token_id", &FunasrNanoLlmMeta::endoftext_token_id));
};

struct FunasrNanoMetaJson {
    FunasrNanoEncMeta enc;
    FunasrNanoAdpMeta adp;
    FunasrNanoLlmMeta llm;
    static constexpr auto json_record =
        json::record("FunasrNanoMetaJson", json::lenient, json::field("enc", &FunasrNanoMetaJson::enc),
                     json::field("adp", &FunasrNanoMetaJson::adp), json::field("llm", &FunasrNanoMetaJson::llm));
};

inline constexpr std::string_view kFunasrNanoMetaFile = "funasr_nano_meta.json";

// The file read and parsed; the error carries the joined path.
std::expected<FunasrNanoMetaJson, pack_import::LocalSourceImportError> read_funasr_nano_meta_json(const std::filesystem::path& folder,
                                                                                                 std::string_view file_name);

// The first failing check's text, in the document's check order.
std::optional<std::string> validate_funasr_nano_meta(const FunasrNanoMetaJson& meta);

}  // namespace vestral::models::funasr_nano
