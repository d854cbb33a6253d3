#pragma once
// The stages of one FunASR-Nano request. On the request's thread: the pack's three metadata
// records and its tokenizer, the 40 s cap, fbank and LFR rows with their scaling and positions;
// on an encoder-adapter or unified owner: the encoder and the adaptor, the audio token rows kept;
// back on the request's thread: the ChatML prompt within the decoder's positions and the
// request's planned cache, which a decoder or unified owner then decodes.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "audio_frontend/kaldi_fbank.h"
#include "models/funasr_nano/decoder/greedy_decode.h"
#include "models/funasr_nano/executor/owners.h"
#include "models/funasr_nano/import/executor_error.h"
#include "models/funasr_nano/tokenizer/pack_tokenizer.h"
#include "registry/decoder_state.h"

namespace vestral::registry {
struct DecoderStatePlan;
}

namespace vestral::models::funasr_nano {

// The fbank's first frame needs a whole window.
inline constexpr std::uint64_t kFunasrNanoMinimumSamples = audio_frontend::FBANK80_HAMMING_OPTIONS.frame_length;

struct FunasrNanoPackRecords {
    FunasrNanoEncoderMetadata encoder;
    FunasrNanoAdaptorMetadata adaptor;
    FunasrNanoLlmMetadata llm;
    std::shared_ptr<const FunasrNanoPackTokenizer> tokenizer;
};
std::expected<FunasrNanoPackRecords, FunasrNanoExecutorError> read_funasr_nano_pack_records(const ggml_runtime::RuntimeSource& source);

// The encoder's input rows (row-major) and the request's duration in seconds.
struct FunasrNanoEncoderInput {
    std::vector<float> values;
    std::uint64_t rows = 0, columns = 0;
    float duration = 0;
};
// A sample rate of 0 counts as 1 for the duration.
std::expected<FunasrNanoEncoderInput, FunasrNanoExecutorError> funasr_nano_encoder_input(std::span<const float> samples, std::uint32_t sample_rate,
                                                                                        const FunasrNanoEncoderMetadata& encoder);

// N rows of llm_dim values.
struct FunasrNanoAudioTokens {
    std::vector<float> rows;
    std::uint64_t count = 0;
};
// Each runner's transient working set is released after its graph, whatever the graph returned.
std::expected<FunasrNanoAudioTokens, FunasrNanoExecutorError> run_funasr_nano_encoder_adaptor(FunasrNanoEncoderAdapterRuntime& runtime,
                                                                                              const FunasrNanoEncoderInput& input,
                                                                                              const FunasrNanoAdaptorMetadata& adaptor);

// The finite rows, the prompt, the decoder's position budget and, when the request carries one,
// its planned self-attention cache.
std::expected<FunasrNanoDecodeJob, FunasrNanoExecutorError> funasr_nano_decode_job(const FunasrNanoPackRecords& records, FunasrNanoAudioTokens audio,
                                                                                   const registry::DecoderStatePlan* plan);

}  // namespace vestral::models::funasr_nano
