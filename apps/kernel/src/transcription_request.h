#pragma once
// POST /v1/audio/transcriptions once its form is read: the checks against the bound model, the
// run, the history entry and the reply in the requested format.
#include <expected>
#include <string_view>

#include "http_exchange.h"
#include "kernel_state.h"
#include "media_forms.h"

namespace vestral::kernel {

// The refusal of a kernel started without a model.
KernelResponse no_model_refusal();

struct ModelRefusal {
    unsigned status = 0;
    std::string message;
};

// A hold on the bound model when `model` names it and it can run; the refusal otherwise.
std::expected<BoundModel::Use, ModelRefusal> use_named_model(const KernelState& state, std::string_view model);

// Checks the request against the bound model and files its job as `device`'s (none: the
// operator's or the local application's); the run itself (decode, recognition, history entry and
// reply) is deferred to a job worker.
KernelResponse transcribe(const KernelState& state, const TranscriptionForm& form, std::optional<std::string> device);

}  // namespace vestral::kernel
