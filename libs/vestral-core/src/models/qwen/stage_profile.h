#pragma once
// The request's stage profile is the shared decoder's: with VESTRAL_QWEN_DECODE_PROFILE on, each
// stage's time goes to standard error as "vestral_qwen_decode_profile: ..." lines.
#include "models/qwen_decoder/decode_profile.h"

namespace vestral::models::qwen {

using qwen_decoder::profile_decode_step;
using qwen_decoder::profile_prefill_chunk;
using qwen_decoder::profile_stage_end;
using qwen_decoder::profile_stage_start;
using qwen_decoder::qwen_profile_micros;
using qwen_decoder::QwenProfileTimer;

}  // namespace vestral::models::qwen
