#pragma once
// What paired devices asked the server's operator to make available, kept in memory only (a
// restart forgets it; the device asks again): one request per device, in the order they came, so
// that a device cannot fill the table.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::kernel {

// What a device can ask for: speaker separation and a speech model to recognize with.
inline constexpr std::string_view kSpeakersFeature = "speakers";
inline constexpr std::string_view kAsrFeature = "asr";

struct CapabilityFeatures {
    bool speakers = false;
    bool asr = false;

    bool any() const { return speakers || asr; }
};

struct CapabilityRequest {
    std::string device_id;
    CapabilityFeatures features;
};

class CapabilityRequests {
public:
    using StillPaired = std::function<bool(std::string_view device_id)>;

    // Files the device's request; one waiting already keeps its place and gains `features`.
    // Returns the request as it now waits.
    CapabilityRequest ask(std::string_view device_id, CapabilityFeatures features);
    // The requests that wait, oldest first; those of devices `paired` no longer knows are dropped.
    std::vector<CapabilityRequest> pending(const StillPaired& paired);
    // The device's request is answered: it leaves the table.
    void settle(std::string_view device_id);

private:
    std::mutex mutex_;
    std::vector<CapabilityRequest> requests_;  // oldest first
};

}  // namespace vestral::kernel
