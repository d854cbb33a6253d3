#pragma once
// The two cache axes of an encoder-decoder request's carried plan: for each named state, the
// logical span from its demand entry and the resident span and cap from its reserve entry, each
// of the expected kind and checked.
#include <expected>
#include <string_view>

#include "execution/encoder_decoder_plan_error.h"
#include "registry/decoder_state.h"

namespace vestral::registry {

struct EncoderDecoderKvAxes {
    execution::KvAxisSpan self;
    execution::KvAxisSpan cross;
};

// The ids name literals: the error keeps a pointer to them.
std::expected<EncoderDecoderKvAxes, execution::EncoderDecoderPlanError> resolve_encoder_decoder_kv_axes(const PlannedDecoderState* plan,
                                                                                                      std::string_view self_id,
                                                                                                      std::string_view cross_id);

}  // namespace vestral::registry
