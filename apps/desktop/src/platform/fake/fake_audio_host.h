#pragma once
// An audio host whose devices, formats and failures a test sets, and whose open streams the test
// feeds by hand.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/audio_host.h"

namespace vestral::platform {

class FakeAudioHost : public AudioHost {
public:
    struct Device {
        InputDevice device;
        InputConfig config;
    };

    // What the host answers; set before a capture starts.
    std::vector<Device> devices;
    std::optional<std::string> default_name;
    std::optional<std::string> enumerate_error;
    std::optional<std::string> build_error;
    std::optional<LoopbackFailure> loopback_failure;
    bool hold_build = false;  // build_input_stream waits until release_build()
    std::optional<std::string> play_error;  // the stream's error callback gets it as the stream starts

    void release_build();
    // Waits (boundedly) until `count` builds are held.
    bool wait_held_builds(std::size_t count);
    // Calls the running input stream's callbacks, as the audio thread would.
    void feed(const InputSamples& samples);
    // Reports `frames` lost frames to the running input stream.
    void feed_gap(std::uint64_t frames);
    void fail_stream(const std::string& text);
    // Bytes the loopback stream hands out with one read's report; an error text breaks it.
    void play_loopback(std::vector<std::uint8_t> bytes, LoopbackRead report = {});
    void break_loopback(const std::string& text);
    bool input_open();

    std::expected<std::vector<InputDevice>, std::string> input_devices() override;
    std::expected<std::optional<InputDevice>, std::string> default_input_device() override;
    std::expected<InputConfig, std::string> default_input_config(const InputDevice& device) override;
    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                                                InputCallbacks callbacks) override;
    std::expected<std::unique_ptr<LoopbackStream>, LoopbackFailure> open_loopback(const std::atomic<bool>& stop) override;

private:
    friend class FakeInputStream;
    friend class FakeLoopbackStream;
    struct Loopback {
        std::vector<std::uint8_t> bytes;
        LoopbackRead report;
        std::optional<std::string> broken;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool build_released_ = false;
    std::size_t held_builds_ = 0;
    std::optional<InputCallbacks> running_;  // the playing input stream's callbacks
    std::deque<Loopback> loopback_;
};

}  // namespace vestral::platform
