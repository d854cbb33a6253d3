/*
 * Prepares audio for the MiMo-ASR audio tokenizer and accounts for the memory its tables take.
 * Samples go through mimo_resampled_input to reach the tokenizer's rate, then through mimo_logmel,
 * which frames them, takes magnitudes, projects onto mel bands and takes a floored log. The window
 * and filters that mimo_logmel uses come from load_mimo_mel_tensors, so that must run first.
 * mimo_logmel is given no sample rate and cannot notice audio at the wrong one; the caller has to
 * resample beforehand. The two quote functions give the byte cost of the same tensors, before and
 * after loading.
 */
#include "models/mimo_asr/frontend/mel_frontend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/audio_buffer.h"
#include "audio_frontend/fft_resampler.h"
#include "audio_frontend/spectral_steps.h"
#include "audio_frontend/stft_framer.h"
#include "common/checked_math.h"

namespace vestral::models::mimo_asr {

using Kind = MimoMelFrontendError::Kind;

namespace {

constexpr std::size_t CHUNK = 4096;
constexpr std::size_t SUB_CHUNKS = 2;

// b*c*floor(h/(a*c)) with h the input padded up to whole chunks, one more when it already is whole.
std::optional<std::uint64_t> expected_length(std::uint64_t n, std::uint64_t a, std::uint64_t b) {
    // c rounds 2048/a up, so a sub-chunk of a*c input samples is the shortest multiple of a that
    // reaches 2048, and it yields b*c output samples. For 48000 to 16000 Hz, a=3 and b=1 give
    // c=683, so 2049 samples in and 683 out.
    const std::uint64_t c = (CHUNK / SUB_CHUNKS + a - 1) / a;
    // With 48000 samples, 48000/4096 is 11, so h is 12*4096 = 49152. That holds 23 whole
    // sub-chunks of 2049, and the result is 23*683 = 15709 samples.
    auto h = checked_mul<std::uint64_t>(n / CHUNK + 1, CHUNK);
    auto ac = checked_mul(a, c);
    auto bc = checked_mul(b, c);
    if (!h || !ac || !bc) return std::nullopt;
    return checked_mul(*bc, *h / *ac);
}

}  // namespace

std::string MimoMelFrontendError::to_string() const {
    switch (kind) {
        case Kind::TensorRead: return fmt::format("mimo-asr mel frontend could not read GGUF tensor '{}': {}", tensor, detail);
        case Kind::InvalidSamples: return "mimo-asr mel frontend requires non-empty finite mono samples";
        case Kind::ZeroFrames: return "mimo-asr mel frontend produced zero frames";
    }
    return {};
}

// Yields samples whose count is settled by expected_length before any resampling, so the output is
// trimmed or flushed to fit that figure rather than taking whatever the resampler happens to give.
std::optional<std::vector<float>> mimo_resampled_input(std::span<const float> samples, std::uint32_t source_rate,
                                                       std::uint32_t target_rate) {
    // A zero rate must be turned away before the ratio is reduced: it would lead to a division by
    // zero in the gcd step or in expected_length.
    if (source_rate == 0 || target_rate == 0) return std::nullopt;
    // Equal rates return a plain copy, with no delay at the start and no change of length.
    if (source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
    // Without this exit an empty input would still count as one padded block in expected_length
    // and come out as silence.
    if (samples.empty()) return std::vector<float>{};
    const std::uint64_t g = std::gcd(source_rate, target_rate);
    const std::uint64_t a = source_rate / g, b = target_rate / g;
    auto expected = expected_length(samples.size(), a, b);
    if (!expected) return std::nullopt;
    auto resampler = audio_frontend::FftResampler::create(source_rate, target_rate, CHUNK, SUB_CHUNKS);
    if (!resampler) return std::nullopt;
    // When a does not divide 2048 the resampler's chunk is a little over 4096 samples; the output
    // keeps the whole sub-chunks of the input zero-padded to 4096-sample blocks, so any sub-chunk
    // made beyond that is cut off (each sub-chunk's output depends only on the input before it).
    const std::size_t chunk = resampler->input_chunk();
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(*expected) + resampler->output_chunk());
    std::size_t offset = 0;
    for (; offset + chunk <= samples.size(); offset += chunk) {
        if (!resampler->process(samples.subspan(offset, chunk), out)) return std::nullopt;
    }
    // The remainder (possibly none) is zero-padded and, with empty chunks after it, flushes the delay.
    if (!resampler->process(samples.subspan(offset), out)) return std::nullopt;
    while (out.size() < *expected) {
        if (!resampler->process({}, out)) return std::nullopt;
    }
    // Drops what the last calls produced beyond the planned length, so callers can rely on exactly
    // that many samples.
    out.resize(static_cast<std::size_t>(*expected));
    return out;
}

// Both tensors are requested with the shape the metadata implies. The first tensor that cannot be
// read ends the load, and its name and read error travel in the returned error.
std::expected<MimoMelFrontend, MimoMelFrontendError> load_mimo_mel_tensors(const ggml_runtime::GgufTensorReader& reader,
                                                                          const MimoMelMetadata& m) {
    auto read = [&](const char* name, std::initializer_list<std::uint64_t> dims) -> std::expected<std::vector<float>, MimoMelFrontendError> {
        auto values = ggml_runtime::read_named_gguf_f32_tensor(reader, name, std::vector<std::uint64_t>(dims));
        if (!values) return std::unexpected(MimoMelFrontendError{Kind::TensorRead, name, values.error().message});
        return std::move(*values);
    };
    // A real FFT of n_fft points has n_fft/2 + 1 bins, for example 481 for 960. The first
    // dimension varies fastest in GGUF, so the n_mels weights of one bin lie next to each other.
    auto filters = read("audiotok.mel_filters", {m.n_mels, m.n_fft / 2 + 1});
    if (!filters) return std::unexpected(filters.error());
    auto window = read("audiotok.mel_window", {m.win_length});
    if (!window) return std::unexpected(window.error());
    // The values follow the field order of MimoMelFrontend, window before filters, although the
    // filters are read first. Both are float vectors, so swapping them would still compile.
    return MimoMelFrontend{std::move(*window), std::move(*filters), m.n_fft, m.hop_length, m.sample_rate, m.n_mels, m.log_clip};
}

std::expected<std::uint64_t, std::string> quote_mimo_mel_plan(const MimoMelMetadata& m) {
    auto filters = checked_mul<std::uint64_t>(m.n_fft / 2 + 1, m.n_mels);
    if (!filters) return std::unexpected(std::string("mimo-asr mel filter quote overflowed"));
    auto elements = checked_add<std::uint64_t>(*filters, m.win_length);
    // Staying below 2^62 elements keeps the multiplication by 4 bytes inside 64 bits. With n_fft
    // 960, 128 mels and a window of 960, 61568 + 960 elements give 250112 bytes.
    if (!elements || *elements >= (std::uint64_t{1} << 62)) return std::unexpected(std::string("mimo-asr mel plan quote overflowed"));
    return *elements * 4;
}

// Counts 4 bytes for each element held, so it agrees with quote_mimo_mel_plan when the tensors
// have the sizes the metadata declared.
std::expected<std::uint64_t, std::string> quote_mimo_mel_tensors(const MimoMelFrontend& f) {
    auto window = checked_mul<std::uint64_t>(f.window.size(), 4);
    if (!window) return std::unexpected(std::string("mimo-asr mel window Vec capacity byte count overflowed"));
    auto filters = checked_mul<std::uint64_t>(f.mel_filters.size(), 4);
    if (!filters) return std::unexpected(std::string("mimo-asr mel filters Vec capacity byte count overflowed"));
    auto sum = checked_add(*window, *filters);
    if (!sum) return std::unexpected(std::string("mimo-asr mel filters retained system-memory byte sum overflowed"));
    return *sum;
}

std::expected<MimoLogMel, MimoMelFrontendError> mimo_logmel(std::span<const float> samples, const MimoMelFrontend& f) {
    // A single NaN or infinity would spread through the FFT to every bin of each frame that
    // contains it, so the whole input is refused up front.
    if (samples.empty() || audio::has_non_finite_sample(samples)) {
        return std::unexpected(MimoMelFrontendError{Kind::InvalidSamples});
    }
    // A window shorter than the FFT is centred rather than read past its end; a longer one is refused.
    auto framer = audio_frontend::StftFramer::create_centred(f.n_fft, f.n_fft, f.hop_length,
                                                             audio_frontend::PadMode::ReflectCenter, f.window);
    if (!framer) return std::unexpected(MimoMelFrontendError{Kind::ZeroFrames});
    auto power = framer->power_spectrogram(samples);
    if (!power || power->n_frames == 0) return std::unexpected(MimoMelFrontendError{Kind::ZeroFrames});
    // The filters are applied to magnitudes, hence the square root of the power. The max keeps a
    // slightly negative value from turning into NaN.
    for (auto& p : power->values) p = std::sqrt(std::max(p, 0.0f));
    auto values = audio_frontend::project_mel_f64_bins_major(*power, f.mel_filters, f.n_mels);
    // A NaN energy takes the clip as well.
    for (auto& e : values) e = std::log(e > f.log_clip ? e : f.log_clip);
    return MimoLogMel{std::move(values), f.n_mels, power->n_frames};
}

}  // namespace vestral::models::mimo_asr
