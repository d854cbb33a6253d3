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

// The one feature a device can ask for: speaker separation.
inline constexpr std::string_view kSpeakersFeature = "speakers";

class CapabilityRequests {
public:
    using StillPaired = std::function<bool(std::string_view device_id)>;

    // Files the device's request; one waiting already keeps its place.
    void ask(std::string_view device_id);
    // The devices whose requests wait, oldest first; those `paired` no longer knows are dropped.
    std::vector<std::string> pending(const StillPaired& paired);
    // The device's request is answered: it leaves the table.
    void settle(std::string_view device_id);

private:
    std::mutex mutex_;
    std::vector<std::string> devices_;  // oldest first
};

}  // namespace vestral::kernel
