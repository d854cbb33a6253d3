#pragma once
// The element type of the cross-attention store: every layer's keys and values of the encoder
// frames, written once per request and read whole by every decode step.
#include <ggml.h>

#include "ggml_runtime/graph_error.h"
#include "models/whisper/decoder/decoder_seam.h"
#include "models/whisper/import/ggml_tensor_binding.h"

namespace vestral::models::whisper {

// q8_0 where every layer's cross-attention key and value projections are held quantised: the keys
// and values already carry quantised weights' error, and a step reads near half the bytes. It also
// takes a head's row of whole 32-element blocks and a backend whose flash attention reads q8_0
// (the CPU's). f16 otherwise: a float pack's keys and values keep their f16 precision.
ggml_type whisper_cross_store_type(const WhisperDecoderTensorBinding& binding, const DecoderTensorSource& source,
                                   ggml_runtime::GraphBackendKind backend);

}  // namespace vestral::models::whisper
