#pragma once
// What the captures ask of the sound system: input devices and their default configuration,
// typed input streams with an error callback, and a loopback stream of what the default output
// plays, already converted to 16 kHz mono PCM16. PulseAudio serves it on Linux; tests use a fake.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vestral::platform {

enum class InputSampleType : std::uint8_t { I16, U16, F32, Other };

struct InputDevice {
    std::string name;  // what the user sees and selects by
    std::string key;   // the host's own handle of the device
};

struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    InputSampleType type = InputSampleType::Other;
    std::string type_name;  // "I16", "U16", "F32", or the host's name of another type
};

using InputSamples = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

struct InputCallbacks {
    std::function<void(const InputSamples&)> data;
    std::function<void(const std::string&)> error;
    // The sound system lost this many frames (one sample per channel, at the stream's rate)
    // between the data before and the data after: a hole in its stream or a suspension.
    std::function<void(std::uint64_t frames)> gap;
};

// Delivers nothing until played; closing (destroying) it stops the callbacks before it returns.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::expected<void, std::string> play() = 0;
};

// One read of the loopback stream.
struct LoopbackRead {
    bool discontinuity = false;  // audio was lost before these bytes
    std::uint64_t lost_samples = 0;  // how much of it, right before these bytes, where known
};

class LoopbackStream {
public:
    virtual ~LoopbackStream() = default;
    // Appends what arrived to `out`, waiting up to `wait` when nothing has; fails when the
    // stream broke. Audio lost between bytes already stands as zeros among them.
    virtual std::expected<LoopbackRead, std::string> read(std::vector<std::uint8_t>& out, std::chrono::milliseconds wait) = 0;
};

struct LoopbackFailure {
    enum class Stage : std::uint8_t { Connect, NoOutput, Start } stage;
    std::string text;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    virtual std::expected<std::vector<InputDevice>, std::string> input_devices() = 0;
    // None when the system has no input device.
    virtual std::expected<std::optional<InputDevice>, std::string> default_input_device() = 0;
    virtual std::expected<InputConfig, std::string> default_input_config(const InputDevice& device) = 0;
    virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice& device,
                                                                                        const InputConfig& config,
                                                                                        InputCallbacks callbacks) = 0;
    // What the default output device plays, as 16 kHz mono PCM16 little-endian bytes, running.
    // Gives up, failing, once `stop` is set while the sound system keeps it waiting.
    virtual std::expected<std::unique_ptr<LoopbackStream>, LoopbackFailure> open_loopback(const std::atomic<bool>& stop) = 0;
};

}  // namespace vestral::platform
