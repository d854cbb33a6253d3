#pragma once
// A Qwen3 forced-aligner pack's runtime: the Qwen3-ASR audio encoder and decoder with a timestamp
// head in place of the vocabulary head. One run: the words cut into pieces, the log-mel features
// and encoder rows, one decoder pass over the audio and every piece followed by two <timestamp>
// tokens, the head's largest class at each <timestamp> times the segment time, the repair that
// keeps the times from running backwards, one span per word.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "decoding/alignment_words.h"
#include "models/qwen/forced_aligner_pack.h"
#include "models/qwen/prepared_runtime.h"
#include "registry/forced_aligner.h"

namespace vestral::models::qwen {

inline constexpr std::string_view kForcedAlignerArchitecture = "qwen3-forced-aligner";

// The shared Qwen3-ASR host half, its logits head the timestamp head (classify_num classes).
struct ForcedAlignerRuntime {
    ForcedAlignerConfig config;
    Qwen3AsrHostRuntime host;
    QwenAudioEncoderRunner encoder;
    qwen_decoder::QwenDecoderRuntime decoder;
};

// On the CPU: the decoder reads its embedding rows on the host.
std::expected<ForcedAlignerRuntime, ForcedAlignerError> build_forced_aligner_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                     std::uint64_t cpu_threads);

// What a run went through, for the reference checks.
struct ForcedAlignmentTrace {
    std::vector<float> encoder_rows;
    std::vector<float> timestamp_logits;  // one row of classes per <timestamp>
    std::vector<std::uint64_t> classes;
    std::vector<double> repaired_ms;
};

std::expected<decoding::WordAlignment, ForcedAlignerError> run_forced_alignment(ForcedAlignerRuntime& runtime,
                                                                                std::span<const decoding::AlignmentWord> words,
                                                                                std::optional<std::string_view> language,
                                                                                std::span<const float> samples,
                                                                                ForcedAlignmentTrace* trace = nullptr);

// The auxiliary table's factory: the runtime built on the CPU with the job's thread count; the
// words, language and audio the aligner cannot take are the request's fault.
std::expected<std::shared_ptr<registry::ForcedAligner>, std::string> open_qwen3_forced_aligner(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::qwen
