#pragma once
// The model layer's tri-state environment switches. Unlike the foundation's boolean reader
// (`env_switch`, where anything but an on word is off), a switch here can be left unset, so a
// reader of an ENABLE/DISABLE pair can tell "not said" from "off".
#include <optional>
#include <string_view>

namespace vestral::registry {

enum class SwitchValue { On, Off, Unset };

// Trimmed of Unicode white space, ASCII case ignored: 1/on/yes/true are on, 0/no/off/none/false
// off; anything else, the empty text and invalid UTF-8 included, is unset.
SwitchValue parse_env_switch(std::optional<std::string_view> value);
SwitchValue read_env_switch(const char* name);
// True exactly when the switch reads on.
bool read_env_flag(const char* name);

inline constexpr const char* kWhisperDisableParallelEncoderAndDecoderStatic =
    "VESTRAL_WHISPER_GGML_DISABLE_PARALLEL_ENCODER_AND_DECODER_STATIC";
inline constexpr const char* kWhisperEnableParallelEncoderAndDecoderStatic =
    "VESTRAL_WHISPER_GGML_ENABLE_PARALLEL_ENCODER_AND_DECODER_STATIC";
inline constexpr const char* kWhisperEnableDecoderGpu = "VESTRAL_WHISPER_ENABLE_DECODER_GPU";
inline constexpr const char* kWhisperUseDecoderScheduler = "VESTRAL_WHISPER_GGML_USE_DECODER_SCHEDULER";
inline constexpr const char* kWhisperEnableEncoderPreludeGpu = "VESTRAL_WHISPER_ENABLE_ENCODER_PRELUDE_GPU";
inline constexpr const char* kWhisperEnableEncoderPreludeMetal = "VESTRAL_WHISPER_GGML_ENABLE_ENCODER_PRELUDE_METAL";
inline constexpr const char* kWhisperDisableGpuLoadedF16Weights = "VESTRAL_WHISPER_DISABLE_GPU_LOADED_F16_WEIGHTS";
inline constexpr const char* kWhisperDisableUnifiedGpuRuntime = "VESTRAL_WHISPER_DISABLE_UNIFIED_GPU_RUNTIME";
inline constexpr const char* kWhisperEnableUnifiedGpuRuntime = "VESTRAL_WHISPER_ENABLE_UNIFIED_GPU_RUNTIME";
inline constexpr const char* kMoonshineEnableDecoderGpu = "VESTRAL_MOONSHINE_ENABLE_DECODER_GPU";
inline constexpr const char* kParakeetTdtResidentPredictorState = "VESTRAL_PARAKEET_TDT_RESIDENT_PREDICTOR_STATE";
inline constexpr const char* kQwen3LlmLogitsGgml = "VESTRAL_QWEN3_LLM_LOGITS_GGML";
inline constexpr const char* kQwenGpuSplitLoadedQkv = "VESTRAL_QWEN_GPU_SPLIT_LOADED_QKV";
inline constexpr const char* kQwenLlmNativeGqa = "VESTRAL_QWEN_LLM_NATIVE_GQA";
inline constexpr const char* kXasrSpeculativeBlankBatch = "VESTRAL_XASR_SPECULATIVE_BLANK_BATCH";
inline constexpr const char* kMossTdEnableDecoderGpu = "VESTRAL_MOSS_TD_ENABLE_DECODER_GPU";
// Read as flags.
inline constexpr const char* kQwenDecodeProfile = "VESTRAL_QWEN_DECODE_PROFILE";
inline constexpr const char* kQwenEncoderProfile = "VESTRAL_QWEN_ENCODER_PROFILE";
inline constexpr const char* kQwenPrefillAllocationProfile = "VESTRAL_QWEN_PREFILL_ALLOCATION_PROFILE";
inline constexpr const char* kLogGgmlBackendInit = "VESTRAL_LOG_GGML_BACKEND_INIT";

}  // namespace vestral::registry
