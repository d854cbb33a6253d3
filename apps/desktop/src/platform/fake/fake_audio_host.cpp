/*
 * Answers device queries from what was set on the host, and passes hand-fed events to the input
 * stream that last started playing. Playing copies a stream's callbacks into the host's single
 * running slot, and the feed calls run them from there. Loopback data is pulled instead: entries
 * queue until a stream reads them. One mutex guards the slot, the queue and the build counters,
 * and one condition variable signals changes. Streams keep a reference to the host, so it must
 * outlive them.
 */
#include "platform/fake/fake_audio_host.h"

namespace vestral::platform {

class FakeInputStream final : public InputStream {
public:
    FakeInputStream(FakeAudioHost& host, InputCallbacks callbacks) : host_(host), callbacks_(std::move(callbacks)) {}
    ~FakeInputStream() override {
        // Taking the lock waits out a callback in progress; once the slot is empty, feeds do
        // nothing until a stream plays again.
        std::lock_guard lock(host_.mutex_);
        host_.running_.reset();
    }
    std::expected<void, std::string> play() override {
        std::lock_guard lock(host_.mutex_);
        host_.running_ = callbacks_;
        // The start still succeeds; the error arrives only through the callback. It runs under the
        // non-recursive host lock, so it must not feed the host or destroy the stream.
        if (host_.play_error) callbacks_.error(*host_.play_error);
        return {};
    }

private:
    FakeAudioHost& host_;
    InputCallbacks callbacks_;
};

class FakeLoopbackStream final : public LoopbackStream {
public:
    explicit FakeLoopbackStream(FakeAudioHost& host) : host_(host) {}
    std::expected<LoopbackRead, std::string> read(std::vector<std::uint8_t>& out, std::chrono::milliseconds wait) override {
        std::unique_lock lock(host_.mutex_);
        // The predicate also finds entries queued before the call. A timeout gives a default
        // report and leaves `out` as it was.
        if (!host_.changed_.wait_for(lock, wait, [this] { return !host_.loopback_.empty(); })) return LoopbackRead{};
        FakeAudioHost::Loopback next = std::move(host_.loopback_.front());
        host_.loopback_.pop_front();
        // The entry is already off the queue, so a break is reported once and later entries can
        // still be read.
        if (next.broken) return std::unexpected(*next.broken);
        out.insert(out.end(), next.bytes.begin(), next.bytes.end());
        return next.report;
    }

private:
    FakeAudioHost& host_;
};

void FakeAudioHost::release_build() {
    {
        std::lock_guard lock(mutex_);
        build_released_ = true;
    }
    changed_.notify_all();
}

bool FakeAudioHost::wait_held_builds(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_builds_ >= count; });
}

// Under the host's lock, as an audio thread holds its stream while it calls back.
void FakeAudioHost::feed(const InputSamples& samples) {
    std::lock_guard lock(mutex_);
    if (running_) running_->data(samples);
}

void FakeAudioHost::feed_gap(std::uint64_t frames) {
    std::lock_guard lock(mutex_);
    if (running_) running_->gap(frames);
}

void FakeAudioHost::fail_stream(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (running_) running_->error(text);
}

void FakeAudioHost::play_loopback(std::vector<std::uint8_t> bytes, LoopbackRead report) {
    {
        std::lock_guard lock(mutex_);
        loopback_.push_back({std::move(bytes), report, std::nullopt});
    }
    changed_.notify_all();
}

void FakeAudioHost::break_loopback(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        loopback_.push_back({{}, {}, text});
    }
    changed_.notify_all();
}

bool FakeAudioHost::input_open() {
    std::lock_guard lock(mutex_);
    return running_.has_value();
}

std::expected<std::vector<InputDevice>, std::string> FakeAudioHost::input_devices() {
    if (enumerate_error) return std::unexpected(*enumerate_error);
    std::vector<InputDevice> out;
    for (const Device& d : devices) out.push_back(d.device);
    return out;
}

std::expected<std::optional<InputDevice>, std::string> FakeAudioHost::default_input_device() {
    for (const Device& d : devices) {
        // An unset or unmatched name ends in no device, not an error.
        if (default_name && d.device.name == *default_name) return std::optional(d.device);
    }
    return std::nullopt;
}

std::expected<InputConfig, std::string> FakeAudioHost::default_input_config(const InputDevice& device) {
    for (const Device& d : devices) {
        if (d.device.key == device.key) return d.config;
    }
    return std::unexpected("no device " + device.key);
}

std::expected<std::unique_ptr<InputStream>, std::string> FakeAudioHost::build_input_stream(const InputDevice&, const InputConfig&,
                                                                                          InputCallbacks callbacks) {
    if (hold_build) {
        std::unique_lock lock(mutex_);
        ++held_builds_;
        // Wakes wait_held_builds. The release is latched and the count never falls, so builds
        // after a release are counted but pass straight through.
        changed_.notify_all();
        changed_.wait(lock, [this] { return build_released_; });
    }
    if (build_error) return std::unexpected(*build_error);
    return std::make_unique<FakeInputStream>(*this, std::move(callbacks));
}

std::expected<std::unique_ptr<LoopbackStream>, LoopbackFailure> FakeAudioHost::open_loopback(const std::atomic<bool>&) {
    if (loopback_failure) return std::unexpected(*loopback_failure);
    return std::make_unique<FakeLoopbackStream>(*this);
}

}  // namespace vestral::platform
