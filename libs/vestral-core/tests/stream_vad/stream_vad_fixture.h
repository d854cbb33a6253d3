/*
 * Supplies the stream VAD tests with weight blobs, random weights, runtimes and noise. A test
 * takes the standard blob, changes an entry, the data or the header's form, and then calls
 * bytes(), which writes the header from the entries as they are at that moment. The other helpers
 * skip the blob: they give weights or a model directly, and new_runtime joins a model with a CPU
 * graph and a new session. Helpers that return a value throw on failure, since gtest assertions
 * cannot be used there.
 */
#pragma once
// Blobs in the weights layout, built here so that each test can break exactly one thing, and
// seeded random weight sets with every value and tap non-zero.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "execution_scope.h"
#include "vad/model.h"
#include "vad/streaming.h"
#include "vad/weights.h"

namespace vestral::vad::test {

struct BlobEntry {
    std::string name;
    std::string dtype;
    std::vector<uint64_t> shape;
    // Byte offsets into the data section, not into the whole blob, so they stay right when the
    // header changes length.
    uint64_t begin = 0, end = 0;
    std::string extra_member;  // written inside the entry when set
    std::string offsets_text;  // replaces [begin, end] when set
};

struct BlobLayout {
    std::vector<BlobEntry> entries;
    std::vector<uint8_t> data;
    // Writes the header as a JSON array of entries without their names instead of an object.
    bool as_array = false;

    // Every tensor in table order; F32 element i of the n-th tensor holds n + i / 65536.
    static BlobLayout standard() {
        BlobLayout b;
        auto add = [&](std::string name, std::string dtype, std::vector<uint64_t> shape) {
            uint64_t n = 1;
            for (uint64_t d : shape) n *= d;
            const uint64_t begin = b.data.size();
            // Each tensor starts where the one before ended, so the data has no gaps. Both dtypes
            // take 4 bytes per element.
            b.data.resize(begin + 4 * n);
            for (uint64_t i = 0; i < n; ++i) {
                if (dtype == "I32") {
                    const int32_t v = STREAM_VAD_HPARAMS[i];
                    std::memcpy(&b.data[begin + 4 * i], &v, 4);
                } else {
                    // The entry is added only after its values are written, so entries.size() is
                    // still this tensor's own index: element 2 of the second tensor holds 1 + 2 /
                    // 65536. A tensor read from the wrong place therefore shows in its values.
                    const float v = static_cast<float>(b.entries.size()) + static_cast<float>(i) / 65536.0f;
                    std::memcpy(&b.data[begin + 4 * i], &v, 4);
                }
            }
            b.entries.push_back({std::move(name), std::move(dtype), std::move(shape), begin, b.data.size(), {}, {}});
        };
        add("dfsmn.fc1.weight", "F32", {256, 80});
        add("dfsmn.fc1.bias", "F32", {256});
        add("dfsmn.fc2.weight", "F32", {128, 256});
        add("dfsmn.fc2.bias", "F32", {128});
        add("dfsmn.fsmn1.lookback", "F32", {128, 20});
        // The blocks have no bias for fc2, unlike the layers in front of them.
        for (int i = 0; i < 7; ++i) {
            const std::string p = fmt::format("dfsmn.block{}.", i);
            add(p + "fc1.weight", "F32", {256, 128});
            add(p + "fc1.bias", "F32", {256});
            add(p + "fc2.weight", "F32", {128, 256});
            add(p + "lookback", "F32", {128, 20});
        }
        add("dfsmn.dnn.weight", "F32", {256, 128});
        add("dfsmn.dnn.bias", "F32", {256});
        add("out.weight", "F32", {1, 256});
        add("out.bias", "F32", {1});
        add("frontend.cmvn.mean", "F32", {80});
        add("frontend.cmvn.inv_stddev", "F32", {80});
        add("hparams", "I32", {10});
        return b;
    }

    // The name has to be present, since the search result is used directly. The reference holds
    // until entries are added or removed.
    BlobEntry& at(const std::string& name) {
        return *std::find_if(entries.begin(), entries.end(), [&](const BlobEntry& e) { return e.name == name; });
    }
    // Only the header entry goes. The tensor's bytes stay in the data, so the offsets of the
    // others remain right.
    void remove(const std::string& name) {
        std::erase_if(entries, [&](const BlobEntry& e) { return e.name == name; });
    }
    // Takes at most ten values: hparams is the last tensor of the standard layout, and nothing
    // follows it. Fewer values leave the rest as they were.
    void set_hparams(const std::vector<int32_t>& values) {
        std::memcpy(&data[at("hparams").begin], values.data(), 4 * values.size());
    }

    // One line, a blank after every ':' and ','.
    std::string header() const {
        std::vector<std::string> items;
        for (const BlobEntry& e : entries) {
            // The text replaces the offsets in the header only; begin and end keep their values,
            // so at() and set_hparams still find the data.
            const std::string offsets = e.offsets_text.empty() ? fmt::format("[{}, {}]", e.begin, e.end) : e.offsets_text;
            std::string body = fmt::format(R"("dtype": "{}", "shape": [{}], "data_offsets": {})", e.dtype,
                                           fmt::join(e.shape, ", "), offsets);
            if (!e.extra_member.empty()) body += ", " + e.extra_member;
            // Doubled braces are how fmt writes a literal brace, so {{{}}} puts the body between
            // one pair.
            items.push_back(as_array ? fmt::format("{{{}}}", body) : fmt::format(R"("{}": {{{}}})", e.name, body));
        }
        return as_array ? fmt::format("[{}]", fmt::join(items, ", ")) : fmt::format("{{{}}}", fmt::join(items, ", "));
    }

    std::vector<uint8_t> bytes() const {
        const std::string h = header();
        // The length in front counts the header alone, without its own 8 bytes or the data.
        const uint64_t n = h.size();
        std::vector<uint8_t> out(8 + h.size() + data.size());
        std::memcpy(out.data(), &n, 8);
        std::memcpy(out.data() + 8, h.data(), h.size());
        std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(8 + h.size()));
        return out;
    }
};

// Small values of both signs, every tap non-zero: residual sums stay well inside f32 range.
inline StreamVadWeights random_weights(uint32_t seed) {
    std::mt19937 rng(seed);
    auto fill = [&](std::size_t n, float scale) {
        std::uniform_real_distribution<float> u(0.2f, 1.0f);
        std::vector<float> v(n);
        // Size and sign are drawn separately, which keeps values away from zero: a scale of 0.1
        // gives sizes from 0.02 to 0.1. A tap that was left out or swapped would then change the
        // result.
        for (float& x : v) x = u(rng) * scale * ((rng() & 1) ? 1.0f : -1.0f);
        return v;
    };
    StreamVadWeights w;
    w.fc1_w = fill(256 * 80, 0.15f);
    w.fc1_b = fill(256, 0.1f);
    w.fc2_w = fill(128 * 256, 0.1f);
    w.fc2_b = fill(128, 0.1f);
    w.fsmn1_lookback = fill(128 * 20, 0.1f);
    for (int i = 0; i < 7; ++i) {
        // All fills draw from one generator, and a braced list is evaluated from left to right, so
        // the fields get their values in a fixed order. Moving a fill changes the weights that a
        // seed gives.
        w.blocks.push_back({fill(256 * 128, 0.1f), fill(256, 0.1f), fill(128 * 256, 0.06f), fill(128 * 20, 0.1f)});
    }
    w.dnn_w = fill(256 * 128, 0.1f);
    w.dnn_b = fill(256, 0.1f);
    w.out_w = fill(256, 0.1f);
    for (std::size_t d = 0; d < 80; ++d) {
        w.cmvn_mean[d] = 12.0f;
        w.cmvn_inv_stddev[d] = 0.25f;
    }
    w.out_b = 0.1f;
    return w;
}

inline FireRedRealtimeVadRuntime new_runtime(std::shared_ptr<const EmbeddedStreamVadModel> model) {
    auto graph = build_stream_vad_runtime(model->weights, ggml_runtime::GraphBackendKind::Cpu, ggml_runtime::NativeExecutionMode::CpuOnly);
    if (!graph) throw std::runtime_error(graph.error().to_string());
    // The graph is built before this line because it reads the weights through `model`, which is
    // moved into the session here.
    return {new_stream_vad_session(std::move(model)), std::move(*graph)};
}

// Parses again on each call, so two calls give two separate models.
inline std::shared_ptr<const EmbeddedStreamVadModel> embedded_model() {
    auto weights = parse_stream_vad_weights();
    if (!weights) throw std::runtime_error(weights.error().to_string());
    return new_embedded_stream_vad_model(std::move(*weights));
}

// Seeded PCM16 noise with a slowly varying level, so the features change from frame to frame.
inline std::vector<int16_t> varying_noise(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The level swings between 300 and 6300, with a period of about 9400 samples.
        const float level = 3000.0f * (1.1f + std::sin(static_cast<float>(i) / 1500.0f));
        // Clamped first, because converting a float outside the int16 range is undefined.
        out[i] = static_cast<int16_t>(std::clamp(g(rng) * level, -32768.0f, 32767.0f));
    }
    return out;
}

}  // namespace vestral::vad::test
