#pragma once
// A wav2vec2, HuBERT or data2vec-audio checkpoint folder with a CTC head (config.json, vocab.json,
// model.safetensors, optionally preprocessor_config.json) converted into a wav2vec2-ctc pack: the
// geometry checked first in config.json's own terms, names brought to the wav2vec2 form and
// renamed, dims reversed for weights, biases and norms in f32, kernels and matrices in f16 (the
// encoder's matrices at most q8_0), the weight-normalised positional kernel folded (its norm
// stored as weight_g / weight_v or in the parametrization form), data2vec's positional layers kept
// apart, the dense character table, and whether the waveform is normalised.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/record.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"

namespace vestral::models::wav2vec2_ctc {

struct Wav2Vec2ConfigJson {
    std::uint64_t hidden_size = 0, num_hidden_layers = 0, num_attention_heads = 0, intermediate_size = 0, vocab_size = 0, pad_token_id = 0,
                  num_conv_pos_embeddings = 0, num_conv_pos_embedding_groups = 0;
    std::string feat_extract_norm = "group";
    std::string model_type = "wav2vec2";
    bool do_stable_layer_norm = false, conv_bias = false;
    std::uint64_t conv_pos_kernel_size = 0;
    static constexpr auto json_record = json::record(
        "Wav2Vec2ConfigJson", json::lenient, json::field("hidden_size", &Wav2Vec2ConfigJson::hidden_size),
        json::field("num_hidden_layers", &Wav2Vec2ConfigJson::num_hidden_layers),
        json::field("num_attention_heads", &Wav2Vec2ConfigJson::num_attention_heads),
        json::field("intermediate_size", &Wav2Vec2ConfigJson::intermediate_size), json::field("vocab_size", &Wav2Vec2ConfigJson::vocab_size),
        json::field("pad_token_id", &Wav2Vec2ConfigJson::pad_token_id),
        json::field("num_conv_pos_embeddings", &Wav2Vec2ConfigJson::num_conv_pos_embeddings),
        json::field("num_conv_pos_embedding_groups", &Wav2Vec2ConfigJson::num_conv_pos_embedding_groups),
        json::field("feat_extract_norm", &Wav2Vec2ConfigJson::feat_extract_norm, json::defaulted([] { return std::string("group"); })),
        json::field("model_type", &Wav2Vec2ConfigJson::model_type, json::defaulted([] { return std::string("wav2vec2"); })),
        json::field("do_stable_layer_norm", &Wav2Vec2ConfigJson::do_stable_layer_norm, json::defaulted(false)),
        json::field("conv_bias", &Wav2Vec2ConfigJson::conv_bias, json::defaulted(false)),
        json::field("conv_pos_kernel_size", &Wav2Vec2ConfigJson::conv_pos_kernel_size, json::defaulted(std::uint64_t{0})));

    bool data2vec() const { return model_type.find("data2vec") != std::string::npos; }
};

// The feature extractor's preprocessor_config.json, when the folder has one.
struct Wav2Vec2PreprocessorJson {
    bool do_normalize = true;
    static constexpr auto json_record = json::record("Wav2Vec2PreprocessorJson", json::lenient,
                                                     json::field("do_normalize", &Wav2Vec2PreprocessorJson::do_normalize, json::defaulted(true)));
};

// config.json's geometry as the runtime asks it of a pack, checked before anything is converted.
std::expected<void, pack_import::LocalSourceImportError> check_wav2vec2_config_geometry(const Wav2Vec2ConfigJson& config);

// A config.json whose model_type is wav2vec2, hubert or data2vec-audio.
bool is_wav2vec2_checkpoint_config(std::string_view config);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_wav2vec2_ctc_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::wav2vec2_ctc
