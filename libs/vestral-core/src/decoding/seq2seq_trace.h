#pragma once
// Per-step traces of greedy decoding: the seq2seq debug trace file (JSON lines) and Whisper's
// standard-error trace lines, chosen by the policy's trace kind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "decoding/decode_policy.h"

namespace vestral::decoding {

inline constexpr std::string_view kSeq2SeqDebugTraceSchema = "vestral.seq2seq-debug-trace.v1";

// Appends the line to VESTRAL_SEQ2SEQ_TRACE_FILE; an empty file first gets the header, and
// nothing at all is written while one of the header variables is unset. Never fails visibly.
void write_seq2seq_debug_trace(std::string_view line);

void trace_greedy_token(DecodeTraceKind kind, std::size_t step_index, std::uint32_t token_id, bool is_eot);
// The eight largest finite logits, largest first.
void trace_greedy_topk(DecodeTraceKind kind, std::size_t step_index, std::span<const float> row);

}  // namespace vestral::decoding
