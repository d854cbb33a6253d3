/*
 * Builds the metadata map first, reads it into hyperparameters, and derives the tensor dims from
 * those, so a size changed in the map carries through to the contract's dims. The dims map is a
 * plain value: a test can erase or alter an entry and then pass it to the index builder. That last
 * step goes through the snapshot form of the index, so no pack has to be written.
 */
#pragma once
// A small, valid Cohere Transcribe metadata map and the tensor index its contract asks for, for the
// tests to break one entry at a time.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/cohere/hyperparameters.h"
#include "models/cohere/tensor_contract.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::cohere::testing {

inline ggml_runtime::GgufMetadata tiny_metadata() {
    ggml_runtime::GgufMetadata m;
    // Stores the 64-bit alternative of the value; the start token and sample rate below are set
    // directly because they are held as 32-bit.
    auto put = [&](const char* key, std::uint64_t v) { m.values[key] = {v}; };
    m.values["general.architecture"] = {std::string("cohere-transcribe")};
    put("cohere_transcribe.vocab_size", 64);
    put("cohere_transcribe.encoder.n_layers", 2);
    // Encoder and decoder differ in width, and in both head_dim times n_heads gives d_model: 8 * 4
    // = 32 and 12 * 4 = 48.
    put("cohere_transcribe.encoder.d_model", 32);
    put("cohere_transcribe.encoder.n_heads", 4);
    put("cohere_transcribe.encoder.head_dim", 8);
    put("cohere_transcribe.encoder.ffn_dim", 128);
    put("cohere_transcribe.encoder.conv_kernel", 9);
    put("cohere_transcribe.decoder.n_layers", 2);
    put("cohere_transcribe.decoder.d_model", 48);
    put("cohere_transcribe.decoder.n_heads", 4);
    put("cohere_transcribe.decoder.head_dim", 12);
    put("cohere_transcribe.decoder.ffn_dim", 96);
    put("cohere_transcribe.decoder.max_ctx", 128);
    m.values["cohere_transcribe.decoder.start_token_id"] = {std::uint32_t{4}};
    m.values["cohere_transcribe.audio.sample_rate"] = {std::uint32_t{16000}};
    put("cohere_transcribe.audio.n_mels", 16);
    put("cohere_transcribe.audio.n_fft", 512);
    put("cohere_transcribe.audio.hop_length", 160);
    put("cohere_transcribe.audio.win_length", 400);
    return m;
}

// Built during static initialization, so tiny_metadata must stay a map the reader accepts.
inline const CohereHyperparameters kTinyHparams = *read_cohere_hyperparameters(tiny_metadata());

using TensorDims = std::map<std::string, std::vector<std::uint64_t>>;

// Every tensor the contract names, with the dims it expects.
inline TensorDims contract_tensors(const CohereHyperparameters& h) {
    TensorDims out;
    for (const auto& o : cohere_tensor_obligations(h)) {
        std::vector<std::uint64_t> dims;
        // Rank2WithDim fixes one dimension, so the other is filled with 512. A rule of any other
        // kind leaves dims empty, and its tensor needs them set after the loop.
        if (const auto* e = std::get_if<registry::ExactDims>(&o.rule)) dims = e->dims;
        else if (const auto* v = std::get_if<registry::VectorLen>(&o.rule)) dims = {v->n};
        else if (const auto* m = std::get_if<registry::Rank2WithDim>(&o.rule)) dims = {256 * 2, m->d};
        else if (const auto* r = std::get_if<registry::Rank2OrRank3WithDims>(&o.rule)) dims = {r->a, r->b};
        out[o.tensor] = dims;
    }
    out["fe.mel_fb"] = {cohere_frequency_bins(h), h.n_mels};
    for (int n : {0, 2, 5}) out["enc.pre.conv." + std::to_string(n) + ".weight"] = {3, 3, 1, 256};
    for (int n : {3, 6}) out["enc.pre.conv." + std::to_string(n) + ".weight"] = {256, 256};
    return out;
}

inline ggml_runtime::GgufTensorIndex index_of(const TensorDims& tensors) {
    ggml_runtime::GgufTensorIndexSnapshot snapshot{"mem.gguf", 0, {}};
    std::uint64_t offset = 0;
    for (const auto& [name, dims] : tensors) {
        // Offsets advance by 32 whatever the dims are, so they are distinct but say nothing about
        // real data sizes.
        snapshot.tensors.push_back({name, dims, 0, "f32", 0, offset});
        offset += 32;
    }
    auto index = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot));
    if (!index) throw std::runtime_error(index.error().message);
    return std::move(*index);
}

}  // namespace vestral::models::cohere::testing
