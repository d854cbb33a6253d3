/*
 * Supplies packs to tests at three levels: raw GGUF bytes that may be malformed, files on disk
 * written through write_gguf_pack, and a tensor index that exists in memory alone. The metadata
 * builders return a map the caller can alter before handing it to a write function, which is how a
 * test makes a pack wrong in one respect. The Dolphin helpers all start from the same tiny
 * configuration and language scheme, so metadata, tensors and tensor count agree with each other.
 * Failed setup throws, which keeps it apart from the refusals under test.
 */
#pragma once
// Packs for the verification tests: a raw GGUF byte builder (the pack writer refuses malformed
// output) and small well-formed packs written by the pack writer.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/dolphin/import/pack_config.h"
#include "packs/gguf_tensor_index.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"

namespace vestral::registry::test_packs {

// Appends fields in call order and checks nothing. For a well-formed pack the caller goes header,
// metadata entries, tensors, data, and makes the counts given to header match what follows; a test
// can break any of this on purpose.
class GgufBytes {
public:
    GgufBytes& u32(std::uint32_t v) { return raw(&v, 4); }
    GgufBytes& u64(std::uint64_t v) { return raw(&v, 8); }
    // GGUF strings carry a 64-bit length and no terminator, so "ab" takes 8 + 2 = 10 bytes.
    GgufBytes& str(std::string_view s) {
        u64(s.size());
        bytes.append(s);
        return *this;
    }
    // Takes 24 bytes: 4 of magic, 4 of version and two 64-bit counts. The counts are written as
    // given, even when no tensor or entry follows.
    GgufBytes& header(std::uint64_t tensors, std::uint64_t kv, std::uint32_t version = 3) {
        bytes.append("GGUF");
        return u32(version).u64(tensors).u64(kv);
    }
    // The u32 between key and value is the GGUF value type: 8 announces a string here, 4 a 32-bit
    // unsigned integer in kv_u32.
    GgufBytes& kv_string(std::string_view key, std::string_view value) { return str(key).u32(8).str(value); }
    GgufBytes& kv_u32(std::string_view key, std::uint32_t value) { return str(key).u32(4).u32(value); }
    // An f32 tensor of `dims` at `offset` in the data section.
    GgufBytes& tensor(std::string_view name, const std::vector<std::uint64_t>& dims, std::uint64_t offset = 0,
                      std::uint32_t type = 0) {
        // The dimension count comes from the list itself, so it agrees with the dimensions written
        // even when there are too many of them. The offset counts from the start of the data
        // section, not of the file.
        str(name).u32(static_cast<std::uint32_t>(dims.size()));
        for (auto d : dims) u64(d);
        return u32(type).u64(offset);
    }
    // Pads the whole buffer to a multiple of alignment, which must not be zero, then adds payload
    // zero bytes. With 101 bytes so far and alignment 32, the data starts at 128.
    GgufBytes& data(std::uint64_t alignment, std::uint64_t payload) {
        while (bytes.size() % alignment) bytes.push_back(0);
        bytes.append(payload, '\0');
        return *this;
    }
    // Public so that tests can overwrite single bytes or start from a magic of their own.
    std::string bytes;

private:
    // Copies the host's byte order, which matches GGUF's little-endian layout on little-endian
    // machines.
    GgufBytes& raw(const void* p, std::size_t n) {
        bytes.append(static_cast<const char*>(p), n);
        return *this;
    }
};

// Puts the same architecture under general.architecture and vestral.model.architecture; a caller
// that needs them to differ replaces one afterwards.
inline ggml_runtime::PackMetadataMap asr_metadata(std::string_view family, std::string_view architecture,
                                                  std::string_view frontend, std::string_view policy,
                                                  std::string_view tokenizer) {
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_string(m, "vestral.package.version", "1");
    ggml_runtime::put_pack_metadata_string(m, "general.architecture", architecture);
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.family", family);
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.architecture", architecture);
    ggml_runtime::put_pack_metadata_string(m, "vestral.audio.frontend", frontend);
    ggml_runtime::put_pack_metadata_string(m, "vestral.decode.policy", policy);
    ggml_runtime::put_pack_metadata_string(m, "vestral.tokenizer.id", tokenizer);
    return m;
}

// The tokens are distinct: three of them give t0, t1 and t2.
inline ggml_runtime::PackMetadataMap whisper_metadata(std::size_t tokens) {
    auto m = asr_metadata("whisper", "whisper-encoder-decoder", "whisper.logmel.16khz.mono.v0", "whisper.greedy.seq2seq.v1",
                          "whisper.hf-bpe.v1");
    std::vector<std::string> vocabulary(tokens);
    for (std::size_t i = 0; i < tokens; ++i) vocabulary[i] = "t" + std::to_string(i);
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(vocabulary));
    return m;
}

// The smallest configuration the Dolphin pack contract accepts (width 2, one block and layer, one token).
inline models::dolphin::DolphinConfig tiny_dolphin_config() { return {1, 2, 1, 2, 1, 2, 1, 1, 80, 1, 1, 1, 1, 1, 1, 0, 0, 0}; }

inline ggml_runtime::PackMetadataMap dolphin_metadata() {
    auto m = asr_metadata("dolphin", "dolphin-ebranchformer-ctc-attention", "dolphin.fbank80.16khz.mono.v0",
                          "dolphin.attention-rescoring.v0", "dolphin.char.v0");
    const auto c = tiny_dolphin_config();
    const std::pair<const char*, std::uint64_t> values[] = {
        {"dolphin.encoder.n_layers", c.encoder_n_layers}, {"dolphin.encoder.d_model", c.encoder_d_model},
        {"dolphin.encoder.n_heads", c.encoder_n_heads},   {"dolphin.encoder.head_dim", c.encoder_head_dim},
        {"dolphin.encoder.ffn_dim", c.encoder_ffn_dim},   {"dolphin.encoder.cgmlp_units", c.encoder_cgmlp_units},
        {"dolphin.encoder.cgmlp_kernel", c.encoder_cgmlp_kernel}, {"dolphin.encoder.merge_kernel", c.encoder_merge_kernel},
        {"dolphin.encoder.feature_dim", c.encoder_feature_dim}, {"dolphin.encoder.max_ctx", c.encoder_max_ctx},
        {"dolphin.decoder.n_layers", c.decoder_n_layers}, {"dolphin.decoder.n_heads", c.decoder_n_heads},
        {"dolphin.decoder.ffn_dim", c.decoder_ffn_dim},   {"dolphin.decoder.max_ctx", c.decoder_max_ctx},
        {"dolphin.vocab_size", c.vocab_size},             {"dolphin.sos_token_id", 0}, {"dolphin.eos_token_id", 0}, {"ctc.blank_token_id", 0}};
    // The counts come from the configuration that also decides the tensors, so changing it there
    // keeps both in step. The three token ids are 0, the one valid index into the single-token
    // vocabulary below.
    for (auto [key, value] : values) ggml_runtime::put_pack_metadata_u32(m, key, static_cast<std::uint32_t>(value));
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", {"<blank>"});
    return m;
}

// Writes f32 tensors of the given names, four elements each.
inline void write_pack(const std::filesystem::path& path, const ggml_runtime::PackMetadataMap& metadata,
                       const std::vector<std::string>& tensor_names = {"t.weight"}) {
    // Four f32 elements of 4 bytes make 16, shared by all the tensors.
    static const std::vector<unsigned char> payload(16, 0);
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    for (const auto& name : tensor_names) tensors.push_back({name, {4}, payload, ggml_runtime::GgufPackTensorType::F32});
    auto written = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    if (!written) throw std::runtime_error(written.error().message);
}

// The tensors write_dolphin_pack writes without extras.
inline std::size_t dolphin_tensor_count() {
    // Asks the same contract as write_dolphin_pack, so expected texts that quote the count follow
    // any change to it.
    return models::dolphin::check_dolphin_weight_geometry(tiny_dolphin_config(), models::dolphin::DolphinLanguageScheme::CnDialect).size();
}

// A pack of `metadata` with every tensor the tiny Dolphin configuration's contract asks for (zeros,
// one dimension each), then `extra` tensors of four elements.
inline void write_dolphin_pack(const std::filesystem::path& path, const ggml_runtime::PackMetadataMap& metadata,
                               const std::vector<std::string>& extra = {}) {
    const auto expected = models::dolphin::check_dolphin_weight_geometry(tiny_dolphin_config(), models::dolphin::DolphinLanguageScheme::CnDialect);
    // Starting at 4 guarantees the 16 bytes that the extra tensors take, even if each contract
    // tensor were smaller.
    std::uint64_t largest = 4;
    for (const auto& e : expected) largest = std::max(largest, e.second);
    // The tensors refer to spans of this one buffer, so it has to outlive the write_gguf_pack
    // call.
    const std::vector<unsigned char> payload(largest * 4, 0);
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    for (const auto& [name, count] : expected) {
        tensors.push_back({name, {count}, std::span(payload).first(count * 4), ggml_runtime::GgufPackTensorType::F32});
    }
    for (const auto& name : extra) tensors.push_back({name, {4}, std::span(payload).first(16), ggml_runtime::GgufPackTensorType::F32});
    auto written = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    if (!written) throw std::runtime_error(written.error().message);
}

// An in-memory index of tensors given by name, dims and type name (sizes are not checked here).
struct IndexEntry {
    std::string name;
    std::vector<std::uint64_t> dims;
    // Independent of ggml_type: a test that wants another type sets both, as neither is derived
    // from the other.
    std::string type_name = "f32";
    std::uint32_t ggml_type = 0;
};

// Offsets advance by a fixed 32 whatever the dimensions, so the third entry sits at 64. Throws if
// the snapshot is refused.
inline ggml_runtime::GgufTensorIndex index_of(const std::vector<IndexEntry>& entries) {
    ggml_runtime::GgufTensorIndexSnapshot snapshot{"mem.vstr", 0, {}};
    std::uint64_t offset = 0;
    for (const auto& e : entries) {
        snapshot.tensors.push_back({e.name, e.dims, e.ggml_type, e.type_name, 0, offset});
        offset += 32;
    }
    auto index = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot));
    if (!index) throw std::runtime_error(index.error().message);
    return std::move(*index);
}

}  // namespace vestral::registry::test_packs
