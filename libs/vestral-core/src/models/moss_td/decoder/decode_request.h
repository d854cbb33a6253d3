#pragma once
// One request's decode on the MOSS language model: the prompt's embeddings with the adaptor rows
// spliced in at its audio positions, a host key-value cache of prompt + budget − 1 positions, and
// the shared greedy driver under the MOSS policy, stopping only on <|im_end|>.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "decoding/decode_stop_reason.h"
#include "decoding/mapped_token_embedding.h"
#include "ggml_runtime/job_cancel.h"
#include "models/moss_td/decoder/decode_prompt.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::moss_td {

inline constexpr std::string_view kMossTdDecodePolicy = "moss-transcribe-diarize.greedy.seq2seq.v0";
// The request's self-attention cache in host-memory accounting.
inline constexpr std::string_view kMossTdSelfKvHostLabel = "moss-transcribe-diarize.decoder.self-kv.host";

struct MossTdDecodeOutput {
    std::string text;
    decoding::DecodeStopReason stop_reason = decoding::DecodeStopReason::EndToken;
};

struct MossTdDecodeInputs {
    const MossTdDecodePrompt& prompt;
    std::span<const float> audio_rows;  // one decoder-width row per audio position
    std::uint64_t budget = 0;
    float rope_theta = 1000000.0f;
};

// With VESTRAL_MOSS_TD_PROFILE set (to anything, empty included) each decode first writes where
// its decoder runs to standard error, as this line.
std::string moss_td_profile_line(const qwen_decoder::QwenDecoderRuntime& decoder);

std::expected<MossTdDecodeOutput, std::string> decode_moss_td_request(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                                                                     const MossTdTokenizer& tokenizer, const MossTdDecodeInputs& inputs,
                                                                     const ggml_runtime::JobCancelToken& control);

}  // namespace vestral::models::moss_td
