/*
 * Works out the host memory of the embedded model, of a live session and of a realtime runtime.
 * The first comes from the blob's size and the second from the capacities of real vectors. The
 * third is computed ahead of any audio: frame size gives a warm-up length, which gives filterbank
 * rows, which give the size of one graph step. Intermediate sums saturate, and the last addition
 * is checked, so an oversized estimate ends as an error and not as a small wrapped number.
 */
#include "vad/quotes.h"

#include <fmt/format.h>

#include <limits>

#include "common/checked_math.h"
#include "vad/embedded_blob.h"
#include "vad/ggml_runtime.h"
#include "vad/streaming.h"

namespace vestral::vad {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kRealtimePeakHeadroom = 2097152;
constexpr uint64_t kRealtimeRetained = 1048576;

uint64_t sat_add(uint64_t a, uint64_t b) { return checked_add(a, b).value_or(kMax); }
uint64_t sat_mul(uint64_t a, uint64_t b) { return checked_mul(a, b).value_or(kMax); }

std::unexpected<registry::StreamVadError> realtime_failure(std::string text) {
    return std::unexpected(registry::StreamVadError{registry::StreamVadError::RealtimeRuntime{std::move(text)}});
}

std::string quote_failure_text(const ggml_runtime::StageFailure& failure) {
    return fmt::format("{}: {}", failure.stage, failure.detail);
}

}  // namespace

std::expected<host_memory::HostStateQuote, std::string> quote_embedded_stream_vad_model() {
    const uint64_t blob = embedded_stream_vad_blob().size();
    auto quote = host_memory::new_host_state_quote(std::string(kEmbeddedModelResource), sat_mul(blob, 2), blob);
    if (!quote) return std::unexpected(quote_failure_text(quote.error()));
    return std::move(*quote);
}

// Sums the eight caches in one total and the sample buffer in another, then joins them; the first
// addition that fails ends the count with its own text.
std::expected<uint64_t, std::string> quote_stream_vad_session_buffers(const StreamVadSession& session) {
    uint64_t raw = 0;
    if (auto ok = host_memory::add_retained_vec_bytes(raw, session.raw_buffer, "firered-stream-vad.session.raw-buffer"); !ok) {
        return std::unexpected(ok.error());
    }
    uint64_t caches = 0;
    if (auto ok = host_memory::add_retained_vec_bytes(caches, session.caches.fsmn1_cache, "firered-stream-vad.session.fsmn1");
        !ok) {
        return std::unexpected(ok.error());
    }
    for (std::size_t i = 0; i < session.caches.block_caches.size(); ++i) {
        const std::string label = fmt::format("firered-stream-vad.session.block{}", i);
        if (auto ok = host_memory::add_retained_vec_bytes(caches, session.caches.block_caches[i], label); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (auto ok = host_memory::add_retained_system_bytes(caches, raw, "firered-stream-vad.session.cache"); !ok) {
        return std::unexpected(ok.error());
    }
    return caches;
}

std::expected<host_memory::HostStateQuote, registry::StreamVadError> quote_stream_vad_realtime_runtime(
    uint64_t frame_samples, std::shared_ptr<const EmbeddedStreamVadModel> model) {
    // Must precede the division below, which would otherwise divide by zero.
    if (frame_samples == 0) return realtime_failure("realtime VAD frame must contain at least one sample");
    // Calls needed to fill one analysis frame, rounded up, plus one more. With a 400-sample frame
    // and 160 samples a call: 559 / 160 = 3, plus 1 is 4 calls, or 640 samples.
    const uint64_t calls = (kStreamVadFrameSamples + frame_samples - 1) / frame_samples + 1;
    auto warm_up = checked_mul(frame_samples, calls);
    if (!warm_up) return realtime_failure("realtime VAD warm-up sample count overflowed");
    if (!model) return realtime_failure("vendored Stream-VAD weights failed to parse");
    const KaldiFbankBytes fbank = estimate_kaldi_fbank_bytes(model->fbank, *warm_up);
    model.reset();
    // Recovers the frame count from the row bytes: 640 samples give 2 rows of 80 floats, 640
    // bytes, hence 2 frames and a graph of 4 x (2,560 + 29,184) = 126,976 bytes.
    const uint64_t frames = fbank.features / (kStreamVadInputWidth * sizeof(float));
    // Features, the eight caches in and out, and the widest intermediates of one step.
    const uint64_t graph = sat_mul(4, sat_add(sat_mul(1280, frames), 29184));
    // Takes the larger of two phases, rows plus graph while scoring or the filterbank's working
    // memory while extracting. A saturated value makes the checked addition below fail.
    const uint64_t peak0 = std::max(sat_add(fbank.features, graph), fbank.working);
    auto peak = checked_add(peak0, kRealtimePeakHeadroom);
    if (!peak) return realtime_failure("realtime VAD peak memory quote overflowed");
    auto quote = host_memory::new_host_state_quote(fmt::format("aux.firered-stream-vad.realtime-runtime.{}", frame_samples),
                                                   *peak, kRealtimeRetained);
    if (!quote) return realtime_failure(quote_failure_text(quote.error()));
    return std::move(*quote);
}

KaldiFbankBytes estimate_kaldi_fbank_bytes(const audio_frontend::KaldiFbank& extractor, uint64_t samples) {
    const auto& o = extractor.options;
    // Counts whole windows only: 399 samples give 0 frames, 400 to 559 give 1, 560 give 2. The two
    // guards keep the unsigned subtraction from wrapping and the division from a zero shift.
    const uint64_t frames = samples < o.frame_length || o.frame_shift == 0 ? 0 : (samples - o.frame_length) / o.frame_shift + 1;
    const uint64_t features = sat_mul(sat_mul(frames, o.n_mels), 4);
    const auto& plan = *extractor.fft_plan;
    uint64_t working = sat_mul(plan.length(), 4);
    working = sat_add(working, sat_mul(plan.bins(), 8));
    working = sat_add(working, sat_mul(plan.scratch_size(), 8));
    working = sat_add(working, sat_mul(o.n_fft / 2 + 1, 4));
    working = sat_add(working, sat_mul(o.frame_length, 4));
    return {features, sat_add(working, features)};
}

}  // namespace vestral::vad
