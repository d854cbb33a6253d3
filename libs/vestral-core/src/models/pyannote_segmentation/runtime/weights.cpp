/*
 * Reads a pack's metadata and tensors and prepares them for the runtime. The window and powerset
 * limits are checked first, then the tensor shapes, and only then are the filterbank kernels
 * computed and the recurrent layers packed. Tensors replaced by a prepared form are erased once
 * they have been used, so the remaining map holds just what is still taken by name.
 */
#include "models/pyannote_segmentation/runtime/weights.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "models/pyannote_segmentation/import/checkpoint_import.h"
#include "nn/sinc_filterbank.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/pack_metadata.h"
#include "registry/speaker_segmenter.h"

namespace vestral::models::pyannote_segmentation {
namespace {

// A window far longer than the published one would hold an unbounded graph.
constexpr std::uint64_t kMaxWindowSamples = 60 * kSampleRate;
// Bounds the speaker count before it is used to size the powerset.
constexpr std::uint32_t kMaxSpeakers = 8;

// Returns a view into the map, valid until that entry is erased. The name must exist, so calls
// come after the tensor check has succeeded.
std::span<const float> values(const speaker_packs::EmbedderWeights& t, const std::string& name) { return t.at(name).values; }

// From tensors already read and the metadata's window and powerset.
std::expected<PyannoteWeights, std::string> prepare_pyannote_weights(speaker_packs::EmbedderWeights tensors, std::uint64_t window_samples,
                                                                     std::uint32_t speakers, std::uint32_t speakers_per_frame) {
    FirstFailure<std::string> f;
    if (speakers == 0 || speakers > kMaxSpeakers || speakers_per_frame == 0 || speakers_per_frame > speakers) {
        f.fail(fmt::format("a pyannote segmenter of {} local speakers, {} at a time, is not one this build runs", speakers, speakers_per_frame));
    }
    if (window_samples == 0 || window_samples > kMaxWindowSamples) {
        f.fail(fmt::format("a pyannote window of {} samples is outside 1 to {}", window_samples, kMaxWindowSamples));
    }
    PyannoteWeights w;
    // Ties the metadata to the network: 3 speakers, 2 at a time, require a classifier of exactly 7
    // rows.
    w.geometry = f.then([&] { return check_pyannote_tensors(tensors, registry::powerset_class_count(speakers, speakers_per_frame)); });
    w.window_samples = window_samples;
    w.speakers = speakers;
    w.speakers_per_frame = speakers_per_frame;
    // The frame count depends on the geometry, so it is looked at only when the tensor check
    // succeeded.
    if (f.ok() && w.frames() == 0) f.fail(fmt::format("the pyannote convolutions leave no frame of a {}-sample window", window_samples));
    if (!f.ok()) return f.failure();
    const std::string bank = "sincnet.conv1d.0.filterbank.";
    // The band edges are read through views into `tensors`, so the kernels have to be built before
    // the erase below.
    auto kernels = nn::sinc_band_pass_kernels(values(tensors, bank + "low_hz_"), values(tensors, bank + "band_hz_"),
                                              {kSincKernel, static_cast<double>(kSampleRate), kSincMinLowHz, kSincMinBandHz});
    if (!kernels) return std::unexpected(kernels.error());
    w.sinc_kernels = std::move(*kernels);
    // The learnt bands go as well as the buffers, because the runtime takes the computed kernels
    // in their place.
    std::erase_if(tensors, [](const auto& entry) { return is_filterbank_buffer(entry.first) || entry.first.starts_with("sincnet.conv1d.0."); });
    for (std::uint64_t k = 0; k < w.geometry.lstm_layers; ++k) {
        std::vector<nn::LstmDirectionValues> directions;
        for (std::uint64_t d = 0; d < w.geometry.lstm_directions; ++d) {
            const std::string suffix = fmt::format("_l{}{}", k, d == 0 ? "" : "_reverse");
            // These are views into the map too, so the recurrent entries can be erased only after
            // the last layer is packed. The forward direction comes first, then the reverse one.
            directions.push_back({values(tensors, "lstm.weight_ih" + suffix), values(tensors, "lstm.weight_hh" + suffix),
                                  values(tensors, "lstm.bias_ih" + suffix), values(tensors, "lstm.bias_hh" + suffix)});
        }
        w.lstm.push_back(nn::pack_lstm_layer(directions));
    }
    std::erase_if(tensors, [](const auto& entry) { return entry.first.starts_with("lstm."); });
    // Moved last, since every view taken above refers to this map.
    w.tensors = std::move(tensors);
    return w;
}

}  // namespace

// Counts the float values of the three stores at four bytes each; names and container overhead are
// not included.
std::uint64_t PyannoteWeights::bytes() const {
    std::uint64_t floats = sinc_kernels.size();
    for (const auto& [name, tensor] : tensors) floats += tensor.values.size();
    for (const auto& layer : lstm) floats += layer.input.size() + layer.recurrent.size() + layer.bias.size();
    return floats * sizeof(float);
}

std::expected<PyannoteWeights, std::string> read_pyannote_weights(const ggml_runtime::RuntimeSource& pack) {
    FirstFailure<std::string> f;
    const auto metadata = f.then([&] { return ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                                 [](const auto& e) { return speaker_packs::pack_read(e.message).message; });
    // Filled in the order of `keys`, which fixes what each index means when the numbers are passed
    // on.
    std::uint64_t numbers[3];
    const std::string_view keys[] = {kWindowSamplesKey, kSpeakersKey, kSpeakersPerFrameKey};
    for (std::size_t i = 0; i < 3; ++i) numbers[i] = f.then([&] { return ggml_runtime::require_metadata_u64(metadata, keys[i]); });
    speaker_packs::EmbedderWeights tensors = f.then([&] { return speaker_packs::read_pack_weights(pack); });
    // Leaves before `numbers` or `tensors` is used, so a failed read never reaches the
    // preparation.
    if (!f.ok()) return f.failure();
    // Clamped rather than simply cast: 2^32 + 3 would be cut down to a plausible 3, whereas the
    // clamp gives UINT32_MAX, which the speaker limit refuses.
    return prepare_pyannote_weights(std::move(tensors), numbers[0], static_cast<std::uint32_t>(std::min<std::uint64_t>(numbers[1], UINT32_MAX)),
                                    static_cast<std::uint32_t>(std::min<std::uint64_t>(numbers[2], UINT32_MAX)));
}

}  // namespace vestral::models::pyannote_segmentation
