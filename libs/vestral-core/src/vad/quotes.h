#pragma once
// Host memory of the Stream-VAD: the embedded model's quote, what a session keeps, and the quote of
// an actor-owned realtime runtime, from its warm-up length and the filterbank's working memory.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "audio_frontend/kaldi_fbank.h"
#include "host_memory/host_state_quote.h"
#include "registry/model_errors.h"
#include "vad/model.h"

namespace vestral::vad {

// Retained: the compiled-in blob's length; peak: twice that.
// The embedded model's resource in the broker's ledger and the runtime receipt.
inline constexpr std::string_view kEmbeddedModelResource = "firered-stream-vad.embedded-model";

std::expected<host_memory::HostStateQuote, std::string> quote_embedded_stream_vad_model();

// Capacities, not lengths: the buffer's and the eight caches'.
std::expected<uint64_t, std::string> quote_stream_vad_session_buffers(const StreamVadSession& session);

// `model` is the services' shared model; none fails as the weights failing to parse.
std::expected<host_memory::HostStateQuote, registry::StreamVadError> quote_stream_vad_realtime_runtime(
    uint64_t frame_samples, std::shared_ptr<const EmbeddedStreamVadModel> model);

struct KaldiFbankBytes {
    uint64_t features;  // the frame rows
    uint64_t working;   // FFT buffers, spectrum, window and the rows
};
// Saturating at 2^64 − 1.
KaldiFbankBytes estimate_kaldi_fbank_bytes(const audio_frontend::KaldiFbank& extractor, uint64_t samples);

}  // namespace vestral::vad
