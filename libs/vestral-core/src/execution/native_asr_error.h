#pragma once
// The request-level error of native recognition: what a transcription request or a streaming
// session tells its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::execution {

enum class NativeHardwareTarget : std::uint8_t {
    Auto,
    Cpu,
    Accelerated,
    AppleSilicon,
    NvidiaCuda,
    AmdGpu,
    IntelCpu,
    IntelGpu,
    IntelNpu,
};
const char* native_hardware_target_name(NativeHardwareTarget target);

struct NativeAsrError {
    enum class Kind : std::uint8_t {
        ModelPackUnsupported,
        AssetMissingLocally,
        HardwareTargetUnsupported,
        ProviderUnavailable,
        StreamingUnsupported,
        VoiceIdRealtimeUnsupported,
        PhraseBiasUnsupported,
        ExecutionDeviceNotFound,
        ExecutionDeviceNotExactlyAddressable,
        ExecutionDeviceInitFailed,
        SessionClosed,
        SessionFailed,
    };
    Kind kind;
    std::string detail{};  // the one text field; the family for PhraseBiasUnsupported
    std::string detail_b{};  // PhraseBiasUnsupported's detail
    NativeHardwareTarget target = NativeHardwareTarget::Auto;
    // A session's decode refused what the session asked (a language the model lacks): every
    // later one would be refused the same way.
    bool request_refused = false;

    static NativeAsrError model_pack_unsupported(std::string reason) { return {Kind::ModelPackUnsupported, std::move(reason)}; }
    static NativeAsrError session_failed(std::string message) { return {Kind::SessionFailed, std::move(message)}; }
    static NativeAsrError phrase_bias_unsupported(std::string family, std::string detail) {
        return {Kind::PhraseBiasUnsupported, std::move(family), std::move(detail)};
    }
    static NativeAsrError hardware_target_unsupported(NativeHardwareTarget target) {
        return {Kind::HardwareTargetUnsupported, {}, {}, target};
    }
    std::string to_string() const;
    bool operator==(const NativeAsrError&) const = default;
};

NativeAsrError native_asr_session_backpressure_error(std::string_view message);

struct NativeAsrSessionConfig {
    std::uint32_t sample_rate = 16000;
    std::uint16_t channels = 1;
    std::uint64_t max_queued_audio_frames = 0;
    std::uint64_t max_queued_events = 0;
};

// Refuses a streaming session configuration the session cannot run; none when it can.
std::optional<NativeAsrError> native_asr_session_config_check(const NativeAsrSessionConfig& config);

}  // namespace vestral::execution
