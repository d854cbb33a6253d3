#pragma once
// POST /v1/audio/transcriptions once its form is read: the checks against the bound model, the
// run, the history entry and the reply in the requested format.
#include "http_exchange.h"
#include "kernel_state.h"
#include "media_forms.h"

namespace vestral::kernel {

// The refusal of a kernel started without a model.
KernelResponse no_model_refusal();

KernelResponse transcribe(const KernelState& state, const TranscriptionForm& form);

}  // namespace vestral::kernel
