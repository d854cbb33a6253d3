#include "capability_requests.h"

#include <algorithm>

namespace vestral::kernel {

void CapabilityRequests::ask(std::string_view device_id) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(devices_, device_id) == devices_.end()) devices_.emplace_back(device_id);
}

std::vector<std::string> CapabilityRequests::pending(const StillPaired& paired) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const std::string& device) { return !paired(device); });
    return devices_;
}

void CapabilityRequests::settle(std::string_view device_id) {
    std::lock_guard lock(mutex_);
    std::erase(devices_, device_id);
}

}  // namespace vestral::kernel
