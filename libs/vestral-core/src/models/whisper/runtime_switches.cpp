/*
 * Turns environment variables and a request's placement facts into yes-or-no choices. Flash
 * attention looks at one variable's presence, while the other two switches share a three-way rule
 * in disable_enable_pair.
 */
#include "models/whisper/runtime_switches.h"

#include <cstdlib>

#include "registry/env_switch.h"

namespace vestral::models::whisper {

namespace {

bool absent(const char* name) { return std::getenv(name) == nullptr; }

bool disable_enable_pair(const char* disable, const char* enable, bool a, bool b) {
    using registry::SwitchValue;
    // A DISABLE that reads Off or Unset has no say and falls through to ENABLE. With both unset,
    // a=true and b=true give false, and any other mix gives true.
    if (registry::read_env_switch(disable) == SwitchValue::On) return false;
    switch (registry::read_env_switch(enable)) {
        case SwitchValue::On: return true;
        case SwitchValue::Off: return false;
        case SwitchValue::Unset: break;
    }
    return !(a && b);
}

}  // namespace

bool whisper_encoder_flash_attn_switch() { return absent("VESTRAL_WHISPER_GGML_DISABLE_ENCODER_FLASH_ATTN"); }
bool whisper_decoder_self_flash_attn_switch() { return absent("VESTRAL_WHISPER_GGML_DISABLE_DECODER_SELF_FLASH_ATTN"); }
bool whisper_decoder_cross_flash_attn_switch() { return absent("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN"); }

// Any non-zero placement counts as the first condition, so with neither variable set, placement 0
// yields true whatever the conditioning.
bool whisper_parallel_statics_switch(std::uint8_t placement, bool conditioning) {
    return disable_enable_pair(registry::kWhisperDisableParallelEncoderAndDecoderStatic, registry::kWhisperEnableParallelEncoderAndDecoderStatic,
                               placement != 0, conditioning);
}

bool whisper_persistent_cross_cache_f16_upload_switch(bool gpu_class, bool any_weight_not_f16) {
    return disable_enable_pair(registry::kWhisperDisablePersistentCrossCacheF16Upload, registry::kWhisperEnablePersistentCrossCacheF16Upload, gpu_class,
                               any_weight_not_f16);
}

}  // namespace vestral::models::whisper
