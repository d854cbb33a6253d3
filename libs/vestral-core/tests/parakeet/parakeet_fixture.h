/*
 * Turns the golden records of the small seeded encoders into GGUF packs that the Parakeet tests
 * can open, and builds runtimes from them. A test reads a Goldens set, may change it with `merged`
 * or `without`, pairs it with the CTC or TDT metadata and writes both with `write_encoder_pack`.
 * The `prepare_*` helpers then quote the opened source and build the runtime from that quote. The
 * size constants feed the metadata and the expected values of the tests, so they have to agree
 * with the tensor shapes in the golden files.
 */
#pragma once
// The seeded encoders written by make_checkpoint.py, turned into packs, and the comparison
// relative to the largest reference value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "execution_scope.h"
#include "models/parakeet_ctc/request_path.h"
#include "models/parakeet_tdt/request_path.h"
#include "ggml.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"
#include "stored_weights.h"
#include "test_support.h"

namespace vestral::models::parakeet::test {

using nn::test::Goldens;
using nn::test::GoldenTensor;
using nn::test::relative_to_largest;

// The head width is derived as 32 / 4 = 8, so kHidden has to stay a multiple of kHeads. kVocab
// counts the blank: 32 pieces plus one, which makes the blank id 32.
inline constexpr std::uint64_t kHidden = 32, kLayers = 2, kHeads = 4, kFfn = 64, kKernel = 9, kMels = 80, kChannels = 16, kVocab = 33,
                               kJoint = 32;
// 8 and 9 lie on either side of a multiple of the subsampling factor 8 that the metadata declares.
inline constexpr std::uint64_t kFrameCounts[] = {1, 8, 9, 100, 101};

inline Goldens encoder_goldens(const char* file) { return Goldens(std::string(VESTRAL_TEST_SOURCE_DIR) + "/" + file); }

// The records of `extra` added to `base` (a whole TDT pack: encoder, predictor and joint).
inline Goldens merged(Goldens base, const Goldens& extra) {
    // `all()` gives only const access. `base` is a by-value, non-const parameter, so the cast
    // writes to this function's own object, which is then returned.
    auto& all = const_cast<std::map<std::string, GoldenTensor>&>(base.all());
    // A name present in both sets ends up with the record from `extra`.
    for (const auto& [name, t] : extra.all()) all[name] = t;
    return base;
}

// `base` without the records named in `names`.
inline Goldens without(Goldens base, std::initializer_list<std::string_view> names) {
    auto& all = const_cast<std::map<std::string, GoldenTensor>&>(base.all());
    // Erasing a name that is not there does nothing, so a misspelt name leaves the set as it was
    // without an error.
    for (std::string_view name : names) all.erase(std::string(name));
    return base;
}

// Sixteen word-initial pieces, sixteen inner ones, then the blank.
inline std::vector<std::string> fixture_tokens() {
    // Ids follow the order of insertion: 0 to 15 are the word-initial "a" to "p", 16 to 31 the
    // inner "a" to "p", and 32 is "<blk>". That makes 33 entries, equal to kVocab, with the blank
    // at kVocab - 1 as both metadata maps state. Letters after "p" have no piece.
    std::vector<std::string> tokens;
    for (char c = 'a'; c < 'a' + 16; ++c) tokens.push_back("\u2581" + std::string(1, c));
    for (char c = 'a'; c < 'a' + 16; ++c) tokens.push_back(std::string(1, c));
    tokens.push_back("<blk>");
    return tokens;
}

inline ggml_runtime::PackMetadataMap ctc_metadata() {
    ggml_runtime::PackMetadataMap m;
    using ggml_runtime::put_pack_metadata_u32;
    m["general.architecture"] = {std::string("parakeet-fastconformer-ctc")};
    const std::pair<const char*, std::uint64_t> keys[] = {
        {"parakeet.n_layers", kLayers},   {"parakeet.hidden_size", kHidden},       {"parakeet.n_heads", kHeads},
        {"parakeet.head_dim", kHidden / kHeads}, {"parakeet.ffn_dim", kFfn},       {"parakeet.conv_kernel", kKernel},
        {"parakeet.n_mels", kMels},       {"parakeet.subsampling_factor", 8},      {"parakeet.subsampling_channels", kChannels},
        {"parakeet.vocab_size", kVocab},  {"ctc.blank_token_id", kVocab - 1}};
    // The table holds 64-bit values because the constants are 64-bit. All of them are small, so
    // narrowing to 32 bits loses nothing.
    for (auto [k, v] : keys) put_pack_metadata_u32(m, k, static_cast<std::uint32_t>(v));
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", fixture_tokens());
    return m;
}

inline ggml_runtime::PackMetadataMap tdt_metadata() {
    ggml_runtime::PackMetadataMap m;
    using ggml_runtime::put_pack_metadata_u32;
    m["general.architecture"] = {std::string("parakeet-fastconformer-tdt")};
    const std::pair<const char*, std::uint64_t> keys[] = {
        {"parakeet-tdt.n_layers", kLayers},       {"parakeet-tdt.hidden_size", kHidden},   {"parakeet-tdt.n_heads", kHeads},
        {"parakeet-tdt.head_dim", kHidden / kHeads}, {"parakeet-tdt.ffn_dim", kFfn},       {"parakeet-tdt.conv_kernel", kKernel},
        {"parakeet-tdt.n_mels", kMels},           {"parakeet-tdt.subsampling_factor", 8},  {"parakeet-tdt.subsampling_channels", kChannels},
        {"parakeet-tdt.scale_input", 0},          {"parakeet-tdt.vocab_size", kVocab},     {"parakeet-tdt.blank_token_id", kVocab - 1},
        {"parakeet-tdt.pred_hidden", 32},         {"parakeet-tdt.pred_layers", 2},         {"parakeet-tdt.joint_hidden", kJoint},
        {"parakeet-tdt.n_durations", 5},          {"parakeet-tdt.max_symbols_per_step", 10}};
    for (auto [k, v] : keys) put_pack_metadata_u32(m, k, static_cast<std::uint32_t>(v));
    // The list has to keep as many entries as "parakeet-tdt.n_durations" says, here five. The
    // joint then has 33 + 5 = 38 output rows.
    ggml_runtime::put_pack_metadata_u32_array(m, "parakeet-tdt.durations", {0, 1, 2, 3, 4});
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", fixture_tokens());
    return m;
}

// A pack of every golden tensor whose name is a pack name (the inputs and outputs have none of
// the pack's prefixes; "out.blk" is no pack name), stored as f32, or f16 where `as_f16` says so.
template <class StoreF16>
void write_encoder_pack(const std::filesystem::path& path, const Goldens& goldens, const ggml_runtime::PackMetadataMap& metadata,
                        StoreF16 as_f16) {
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    // `bytes` holds the stored data until the pack is written. At most one entry is added per
    // golden record, so after this reserve the vector does not reallocate while tensors are being
    // described from its elements.
    bytes.reserve(goldens.all().size());
    for (const auto& [name, t] : goldens.all()) {
        // Only the start of the name counts: "lstm.tokens" is skipped while "dec.lstm.0.w_ih" is
        // written, and "joint.out.bias" stays although it contains "out".
        if (name.starts_with("mel.") || name.starts_with("state.") || name.starts_with("out") || name.starts_with("lstm.") ||
            name.starts_with("tdt.")) {
            continue;
        }
        ggml_runtime::GgufPackTensor pt;
        pt.name = name;
        pt.dims.assign(t.dims.begin(), t.dims.end());
        auto stored = testing::stored_tensor(t.values, pt.dims, as_f16(name), testing::WeightType::F16);
        pt.type = stored.type;
        pt.data = bytes.emplace_back(std::move(stored.bytes));
        tensors.push_back(std::move(pt));
    }
    auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    // A fatal assertion only leaves this function. The failure is recorded, but the calling test
    // goes on to its next statement.
    ASSERT_TRUE(ok) << ok.error().message;
}

// A prepared runtime as an owner builds it: built from what the quote of the pack opened.
inline std::expected<parakeet_ctc::ParakeetCtcPreparedRuntime, std::string> prepare_ctc_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                                bool accelerated) {
    auto quoted = parakeet_ctc::quote_parakeet_ctc_pack(source);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    return parakeet_ctc::build_parakeet_ctc_prepared_runtime(*quoted, source, accelerated);
}

inline std::expected<parakeet_tdt::ParakeetTdtPreparedRuntime, std::string> prepare_tdt_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                                bool accelerated, bool resident) {
    // The quote depends on `accelerated` and `resident`, so the build below has to be given the
    // same two values.
    auto quoted = parakeet_tdt::quote_parakeet_tdt_pack(source, accelerated, resident);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    return parakeet_tdt::build_parakeet_tdt_prepared_runtime(*quoted, source, accelerated, resident);
}

// A voiced-like test signal that makes the seeded CTC pack emit tokens.
inline std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // The factor i % 97 restarts the second sine's sweep every 97 samples. The amplitudes add
        // up to at most 0.5, and the signal depends on nothing but the sample index, so each run
        // sees the same input.
        out[i] = 0.3f * std::sin(0.05f * float(i)) + 0.2f * std::sin(0.013f * float(i) * float(i % 97));
    }
    return out;
}

}  // namespace vestral::models::parakeet::test
