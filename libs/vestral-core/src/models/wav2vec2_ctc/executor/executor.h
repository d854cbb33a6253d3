#pragma once
// The wav2vec2-ctc executors: a pool of prepared runtimes, each on its own pinned actor, served by
// the shared CTC family executor, batch and live; it also aligns given words to audio.
#include "registry/executor_interface.h"

namespace vestral::models::wav2vec2_ctc {

registry::BuiltinExecutorPair new_wav2vec2_ctc_executors();

}  // namespace vestral::models::wav2vec2_ctc
