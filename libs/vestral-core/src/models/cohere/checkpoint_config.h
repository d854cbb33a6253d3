/*
 * Holds the parsed settings as plain structs, each with a json_record table that ties JSON keys to
 * its members. The nesting of the structs follows the nesting of the file, and inner records are
 * declared before the ones that contain them because a member's type must be complete. A new
 * setting needs both a member and a json::field entry, since the table is what links the key to
 * the member.
 */
#pragma once
// The JSON records of a Cohere Transcribe checkpoint folder: config.json (encoder, preprocessor,
// transformer decoder) and generation_config.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "json/record.h"
#include "pack_import/local_source_import_error.h"

namespace vestral::models::cohere {

// The two optional values start empty, so an absent setting can be told from a zero and the code
// that uses them decides what absence means.
struct CohereEncoderConfigJson {
    std::uint64_t n_layers = 0, d_model = 0, n_heads = 0;
    std::optional<std::uint64_t> ff_expansion_factor, conv_kernel_size;
    static constexpr auto json_record = json::record(
        "CohereEncoderConfigJson", json::lenient, json::field("n_layers", &CohereEncoderConfigJson::n_layers),
        json::field("d_model", &CohereEncoderConfigJson::d_model), json::field("n_heads", &CohereEncoderConfigJson::n_heads),
        json::field("ff_expansion_factor", &CohereEncoderConfigJson::ff_expansion_factor),
        json::field("conv_kernel_size", &CohereEncoderConfigJson::conv_kernel_size));
};

// The window values are fractional and are held as read; nothing here relates them to sample_rate
// or n_fft.
struct CoherePreprocessorConfigJson {
    std::uint32_t sample_rate = 0;
    std::uint64_t features = 0, n_fft = 0;
    float window_size = 0, window_stride = 0;
    static constexpr auto json_record = json::record(
        "CoherePreprocessorConfigJson", json::lenient, json::field("sample_rate", &CoherePreprocessorConfigJson::sample_rate),
        json::field("features", &CoherePreprocessorConfigJson::features), json::field("n_fft", &CoherePreprocessorConfigJson::n_fft),
        json::field("window_size", &CoherePreprocessorConfigJson::window_size),
        json::field("window_stride", &CoherePreprocessorConfigJson::window_stride));
};

// No relation between the values is checked here. Code that divides hidden_size by
// num_attention_heads, for instance, has to rule out zero itself.
struct CohereDecoderConfigJson {
    std::uint64_t num_layers = 0, hidden_size = 0, num_attention_heads = 0, max_sequence_length = 0;
    std::optional<std::uint64_t> inner_size;
    static constexpr auto json_record = json::record(
        "CohereDecoderConfigJson", json::lenient, json::field("num_layers", &CohereDecoderConfigJson::num_layers),
        json::field("hidden_size", &CohereDecoderConfigJson::hidden_size),
        json::field("num_attention_heads", &CohereDecoderConfigJson::num_attention_heads),
        json::field("max_sequence_length", &CohereDecoderConfigJson::max_sequence_length),
        json::field("inner_size", &CohereDecoderConfigJson::inner_size));
};

// Stands for one extra level in the file: the layer count is found at
// transf_decoder.config_dict.num_layers, not directly under transf_decoder.
struct CohereDecoderRootConfigJson {
    CohereDecoderConfigJson config_dict;
    static constexpr auto json_record =
        json::record("CohereDecoderRootConfigJson", json::lenient, json::field("config_dict", &CohereDecoderRootConfigJson::config_dict));
};

// The top level of config.json. The key "transf_decoder" is also spelled out in
// is_cohere_checkpoint_config, so the two must change together.
struct CohereConfigJson {
    std::optional<std::uint64_t> vocab_size;
    CohereEncoderConfigJson encoder;
    CoherePreprocessorConfigJson preprocessor;
    CohereDecoderRootConfigJson transf_decoder;
    static constexpr auto json_record = json::record(
        "CohereConfigJson", json::lenient, json::field("vocab_size", &CohereConfigJson::vocab_size), json::field("encoder", &CohereConfigJson::encoder),
        json::field("preprocessor", &CohereConfigJson::preprocessor), json::field("transf_decoder", &CohereConfigJson::transf_decoder));
};

// The start token is optional, so a reader must test for it before use; token id 0 remains
// distinct from no id.
struct CohereGenerationConfigJson {
    std::optional<std::uint64_t> decoder_start_token_id;
    static constexpr auto json_record = json::record("CohereGenerationConfigJson", json::lenient,
                                                     json::field("decoder_start_token_id", &CohereGenerationConfigJson::decoder_start_token_id));
};

// Whether a config.json is a Cohere Transcribe checkpoint's: it holds a transformer decoder.
bool is_cohere_checkpoint_config(std::string_view text);

// Takes the checkpoint folder, not the file, and appends the file name itself.
std::expected<CohereConfigJson, pack_import::LocalSourceImportError> read_cohere_config_json(const std::filesystem::path& root);
std::expected<CohereGenerationConfigJson, pack_import::LocalSourceImportError> read_cohere_generation_config_json(const std::filesystem::path& root);

}  // namespace vestral::models::cohere
