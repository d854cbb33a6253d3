/*
 * Builds what the decoder tests run on, each part from the one before. tiny_config gives the
 * sizes, weights() fills tensors of those sizes from numbered random streams, write_pack stores
 * them, and tiny_pack opens the result and keeps it for the rest of the program. tiny_session and
 * adaptor then give a test its own session and step object over that shared pack. reference() runs
 * the script that computes the expected values, so it needs torch and is asked for only after
 * reference_ready has said yes.
 */
#pragma once
// The tiny seeded Granite decoder of make_decoder.py: its weights regenerated from the same streams,
// written as a GGUF pack (matrices f32, f16 or q8_0) once per program, a session on it, and the
// script's torch reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "common/half_float.h"
#include "decoding/mapped_token_embedding.h"
#include "models/granite_speech/decoder/session_runner.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "script_folder.h"
#include "stored_weights.h"
#include "test_support.h"

namespace vestral::models::granite_speech::test {

using nn::test::Goldens;
using nn::test::stream_values;

// Steps after the prefill. A loop that runs from 0 to kSteps inclusive therefore makes nine calls,
// the first of them the prefill.
inline constexpr std::uint64_t kSteps = 8;
// Seven tokens, three of them audio placeholders, one for each audio row that tiny_weights makes.
inline const std::vector<std::int32_t> kPrompt = {5, 17, GRANITE_AUDIO_TOKEN_ID, GRANITE_AUDIO_TOKEN_ID, GRANITE_AUDIO_TOKEN_ID, 42, 7};
inline constexpr const char* kEmbeddingName = "language_model.model.embed_tokens.weight";

// The values are given by position, so they must follow the order of the members in
// GraniteDecoderConfig.
inline GraniteDecoderConfig tiny_config() {
    return {32, 2, 4, 2, 8, 64, 100353, 1e-5f, 10000.0f, 0.25f, 12.0f, 0.22f, 4.0f};
}

using testing::WeightType;
// Also names the pack files and is the first part of the reference's keys, as in "f32.tokens", so
// it must agree with what the script writes.
inline const char* kind_name(WeightType t) { return t == WeightType::F32 ? "f32" : t == WeightType::F16 ? "f16" : "q8_0"; }
// Relative to the largest reference value.
inline double tolerance(WeightType t) { return t == WeightType::F32 ? 1e-4 : t == WeightType::F16 ? 2e-3 : 3e-2; }

struct TinyTensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // ggml order
    std::vector<float> values;
    // True for the projections and the head. The norms and the embedding are entered with false,
    // and write_pack passes the flag to stored_tensor with the weight type.
    bool matrix;
};

// The script's stream order: the nine tensors of each layer, the final norm, the embedding, the
// head, then the audio rows.
struct TinyWeights {
    std::vector<TinyTensor> tensors;
    // Three rows of hidden_size values, one after another.
    std::vector<float> audio;
};

// The calls to take must keep the script's order: each uses the next stream number, so a tensor
// added or moved in the middle changes the values of all that follow.
inline TinyWeights tiny_weights() {
    const GraniteDecoderConfig c = tiny_config();
    const std::uint64_t d = c.hidden_size, qd = c.num_attention_heads * c.head_dim, kvd = c.num_key_value_heads * c.head_dim, f = c.intermediate_size;
    TinyWeights w;
    std::uint64_t stream = 1;
    auto take = [&](std::string name, std::uint64_t rows, std::uint64_t cols, double scale, double offset, bool matrix) {
        // ggml puts the row length first, so a matrix of rows x cols gets dims {cols, rows}. A
        // single row becomes a one-dimensional tensor, which is the form of the norms.
        std::vector<std::uint64_t> dims = rows == 1 ? std::vector<std::uint64_t>{cols} : std::vector<std::uint64_t>{cols, rows};
        w.tensors.push_back({std::move(name), dims, stream_values(stream++, rows * cols, scale, offset), matrix});
    };
    // Scales a matrix by its input width, so wider inputs get smaller weights: a width of 64 gives
    // 1 / 8 = 0.125.
    auto inv_sqrt = [](std::uint64_t n) { return 1.0 / std::sqrt(double(n)); };
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        const std::string p = "language_model.model.layers." + std::to_string(l) + ".";
        take(p + "input_layernorm.weight", 1, d, 0.2, 1.0, false);
        take(p + "self_attn.q_proj.weight", qd, d, inv_sqrt(d), 0, true);
        take(p + "self_attn.k_proj.weight", kvd, d, inv_sqrt(d), 0, true);
        take(p + "self_attn.v_proj.weight", kvd, d, inv_sqrt(d), 0, true);
        take(p + "self_attn.o_proj.weight", d, qd, inv_sqrt(qd), 0, true);
        take(p + "post_attention_layernorm.weight", 1, d, 0.2, 1.0, false);
        take(p + "mlp.gate_proj.weight", f, d, inv_sqrt(d), 0, true);
        take(p + "mlp.up_proj.weight", f, d, inv_sqrt(d), 0, true);
        take(p + "mlp.down_proj.weight", d, f, inv_sqrt(f), 0, true);
    }
    take("language_model.model.norm.weight", 1, d, 0.2, 1.0, false);
    take(kEmbeddingName, c.vocab_size, d, 1.0, 0, false);
    take("language_model.lm_head.weight", c.vocab_size, d, 2.0, 0, true);
    // stream was already advanced by the last take, so the audio rows come from the stream right
    // after the head's.
    w.audio = stream_values(stream, 3 * d, 1.0, 0);
    return w;
}

// Made on the first call and shared from then on. The embedding and the head have a row per
// vocabulary entry, too much to make again for each test.
inline const TinyWeights& weights() {
    static const TinyWeights w = tiny_weights();
    return w;
}

// `skip` leaves one tensor out.
inline std::filesystem::path write_pack(const std::filesystem::path& path, WeightType type, const std::string& skip = "") {
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(weights().tensors.size());
    // The values are already made at this point, so leaving a tensor out does not shift the
    // streams of the others.
    for (const TinyTensor& t : weights().tensors) {
        if (t.name == skip) continue;
        auto stored = testing::stored_tensor(t.values, t.dims, t.matrix, type);
        // The bytes move into payloads before the entry is made, because the entry only views
        // them. payloads has to live until write_gguf_pack returns.
        payloads.push_back(std::move(stored.bytes));
        tensors.push_back({t.name, t.dims, payloads.back(), stored.type});
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-granite-decoder-test");
    auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().to_string());
    return path;
}

// One pack per weight type, written once per program and mapped for the session's lifetime.
struct TinyPack {
    std::filesystem::path path;
    ggml_runtime::RuntimeSource source;
    ggml_runtime::GgufTensorReader reader;
    decoding::MappedTokenEmbedding host_embedding;
};

inline const TinyPack& tiny_pack(WeightType type) {
    // Declared before packs, so it is destroyed after them: the mapped files are let go before
    // their directory object.
    static testing::TempDir dir;
    static std::map<WeightType, std::unique_ptr<TinyPack>> packs;
    auto& slot = packs[type];
    if (!slot) {
        const auto path = write_pack(dir / (std::string(kind_name(type)) + ".gguf"), type);
        auto source = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(source.has_value());
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        EXPECT_TRUE(reader.has_value());
        auto embedding = decoding::map_token_embedding(*reader, kEmbeddingName, tiny_config().hidden_size, tiny_config().vocab_size);
        EXPECT_TRUE(embedding.has_value()) << (embedding ? "" : embedding.error().to_string());
        // Held by pointer and never replaced, so the reference returned below stays good for the
        // rest of the program.
        slot.reset(new TinyPack{path, std::move(*source), std::move(*reader), std::move(*embedding)});
    }
    return *slot;
}

// The same name and sizes that tiny_pack maps for the host, so both paths read one embedding
// tensor.
inline std::optional<GraniteEmbeddingDescriptor> canonical_embedding() {
    return GraniteEmbeddingDescriptor{kEmbeddingName, tiny_config().hidden_size, tiny_config().vocab_size};
}

// config is independent of the pack, so a test can change a multiplier without writing another
// pack. A failed init records a test failure and gives null, which the caller has to check before
// use.
inline std::unique_ptr<GraniteDecodeSession> tiny_session(WeightType type, bool device_decode = false, bool device_argmax = false,
                                                          ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu,
                                                          const GraniteDecoderConfig& config = tiny_config()) {
    auto s = init_granite_session_runner(config, tiny_pack(type).source, device_decode ? canonical_embedding() : std::nullopt, placement,
                                         device_argmax, device_decode);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    return s ? std::move(*s) : nullptr;
}

// A prompt of 7 tokens gets a span of 262.
inline std::uint64_t span_of(std::uint64_t prompt) { return prompt + 255; }

inline GraniteAudioDecoderStep adaptor(GraniteDecodeSession& s, WeightType type, std::vector<std::int32_t> prompt = kPrompt,
                                       std::optional<std::uint64_t> capacity = std::nullopt) {
    // One audio row is taken for each placeholder in the prompt. The fixture has three rows, so a
    // prompt may hold at most three placeholders.
    const std::uint64_t audio_rows = std::ranges::count(prompt, GRANITE_AUDIO_TOKEN_ID);
    std::vector<float> audio(weights().audio.begin(), weights().audio.begin() + audio_rows * tiny_config().hidden_size);
    // Worked out ahead of the constructor call, since prompt is moved in that call and the order
    // in which arguments are evaluated is not fixed.
    const std::uint64_t span = span_of(prompt.size());
    return GraniteAudioDecoderStep(s, tiny_pack(type).host_embedding, std::move(prompt), std::move(audio), span, capacity.value_or(span));
}

inline std::vector<std::uint32_t> as_ids(std::span<const std::int32_t> ids) { return {ids.begin(), ids.end()}; }

// Both statics are set up on the first call, so the script's folder is looked up once and the file
// read once.
inline const Goldens& reference() {
    static const testing::ScriptFolder folder = testing::checked_script_folder(
        "vestral-granite-decoder", VESTRAL_TEST_SOURCE_DIR, "make_decoder.py", {std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "../qwen_decoder/make_decoder.py"});
    static const Goldens g((folder.path / "reference.bin").string());
    return g;
}

inline bool reference_ready() {
    return testing::python_modules_installed({"torch"});
}

using testing::relative_to_peak;

// On a tie the lowest id wins. The input must not be empty.
inline std::uint32_t argmax(std::span<const float> v) { return static_cast<std::uint32_t>(std::ranges::max_element(v) - v.begin()); }

// The reference's top-1 lead over the runner-up, relative to its largest value.
inline double top1_margin(std::span<const float> v) {
    // Only the two largest values need sorting, so the input must hold at least two. For {1, 4,
    // -8, 3} the lead is 4 - 3 and the peak is 8 by magnitude, which gives 0.125.
    std::vector<float> sorted(v.begin(), v.end());
    std::ranges::partial_sort(sorted, sorted.begin() + 2, std::greater<>{});
    double peak = 0;
    for (float x : v) peak = std::max(peak, double(std::abs(x)));
    return (double(sorted[0]) - double(sorted[1])) / peak;
}

}  // namespace vestral::models::granite_speech::test
