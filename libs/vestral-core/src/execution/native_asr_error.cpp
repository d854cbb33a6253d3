/*
 * Turns a recognition error into the sentence shown to the caller, and checks a streaming
 * session's settings before use. The error's kind selects the sentence, and its text fields or
 * hardware target fill the gaps. Refused settings and exceeded backpressure both become session
 * failures, so they share one kind and differ only in their text.
 */
#include "execution/native_asr_error.h"

#include <fmt/format.h>

namespace vestral::execution {

// The switch has no default label, so a compiler can warn about a new enumerator without a name. A
// value outside the enumeration falls through to the empty string, never to a null pointer.
const char* native_hardware_target_name(NativeHardwareTarget target) {
    switch (target) {
        case NativeHardwareTarget::Auto: return "auto";
        case NativeHardwareTarget::Cpu: return "cpu";
        case NativeHardwareTarget::Accelerated: return "accelerated";
        case NativeHardwareTarget::AppleSilicon: return "apple-silicon";
        case NativeHardwareTarget::NvidiaCuda: return "nvidia-cuda";
        case NativeHardwareTarget::AmdGpu: return "amd-gpu";
        case NativeHardwareTarget::IntelCpu: return "intel-cpu";
        case NativeHardwareTarget::IntelGpu: return "intel-gpu";
        case NativeHardwareTarget::IntelNpu: return "intel-npu";
    }
    return "";
}

// Which fields count depends on the kind: the hardware case reads only the target, the voice ID
// and closed-session cases read none, and the rest read the detail text. The request_refused flag
// does not show in the sentence. Most templates add their own full stop, so a detail that ends
// with one gets two.
std::string NativeAsrError::to_string() const {
    switch (kind) {
        case Kind::ModelPackUnsupported: return fmt::format("Native ASR model pack is unsupported: {}.", detail);
        case Kind::AssetMissingLocally: return fmt::format("Native ASR model asset is missing locally: {}.", detail);
        case Kind::HardwareTargetUnsupported:
            return fmt::format("Native ASR hardware target is unsupported: {}.", native_hardware_target_name(target));
        case Kind::ProviderUnavailable: return fmt::format("Native ASR provider is unavailable: {}.", detail);
        case Kind::StreamingUnsupported: return fmt::format("Backend '{}' does not support true streaming ASR.", detail);
        case Kind::VoiceIdRealtimeUnsupported:
            return "Voice ID is available only for file transcription, not Native ASR realtime sessions.";
        case Kind::PhraseBiasUnsupported:
            // Here the first field is the model family and the second the reason, in the order
            // phrase_bias_unsupported stores them.
            return fmt::format(
                "Phrase bias / hotword boosting is not supported by the '{}' native model family ({}). The request was "
                "rejected instead of silently ignoring phrase_bias.",
                detail, detail_b);
        case Kind::ExecutionDeviceNotFound: return fmt::format("Native ASR execution device was not found: {}.", detail);
        case Kind::ExecutionDeviceNotExactlyAddressable:
            return fmt::format("Native ASR execution device is not exactly addressable: {}.", detail);
        case Kind::ExecutionDeviceInitFailed: return fmt::format("Native ASR execution device failed to initialize: {}.", detail);
        case Kind::SessionClosed: return "Native ASR session is closed.";
        case Kind::SessionFailed: return fmt::format("Native ASR session failed: {}.", detail);
    }
    return {};
}

// The prefix is stored in the detail, so printing wraps it again: "queue full" reads "Native ASR
// session failed: Native ASR session backpressure exceeded: queue full."
NativeAsrError native_asr_session_backpressure_error(std::string_view message) {
    return NativeAsrError::session_failed(fmt::format("Native ASR session backpressure exceeded: {}", message));
}

namespace {

constexpr std::uint32_t kSessionSampleRate = 16000;
constexpr std::uint64_t kMinQueuedEvents = 4;

NativeAsrError invalid_config(std::string detail) {
    return NativeAsrError::session_failed("invalid Native ASR streaming session config: " + detail);
}

}  // namespace

// Checks run in a fixed order and stop at the first refusal, so a configuration with several bad
// values reports just one.
std::optional<NativeAsrError> native_asr_session_config_check(const NativeAsrSessionConfig& config) {
    if (config.sample_rate != kSessionSampleRate)
        return invalid_config(fmt::format("unsupported realtime audio sample rate {} Hz; expected {} Hz", config.sample_rate,
                                          kSessionSampleRate));
    if (config.channels != 1)
        return invalid_config(fmt::format("unsupported realtime audio channel count {}; expected mono", config.channels));
    // A default-constructed configuration passes the rate and channel checks but stops here, since
    // both queue limits start at 0 and the caller has to choose them.
    if (config.max_queued_audio_frames == 0) return invalid_config("max_queued_audio_frames must be greater than 0");
    // The bound is inclusive: 3 is refused, 4 passes.
    if (config.max_queued_events < kMinQueuedEvents)
        return invalid_config(fmt::format("max_queued_events must be at least {}", kMinQueuedEvents));
    return std::nullopt;
}

}  // namespace vestral::execution
