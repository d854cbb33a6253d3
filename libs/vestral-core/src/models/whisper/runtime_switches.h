#pragma once
// Whisper's environment switches, read afresh on every call. The flash-attention switches act
// on the presence of their DISABLE variable alone (any value, even empty or "0").
#include <cstdint>

namespace vestral::models::whisper {

bool whisper_encoder_flash_attn_switch();
bool whisper_decoder_self_flash_attn_switch();
bool whisper_decoder_cross_flash_attn_switch();
// DISABLE on wins; else ENABLE decides when set; else on unless both conditions hold.
bool whisper_parallel_statics_switch(std::uint8_t placement, bool conditioning);
bool whisper_persistent_cross_cache_f16_upload_switch(bool gpu_class, bool any_weight_not_f16);

}  // namespace vestral::models::whisper
