/*
 * Keeps the requests in one vector under a mutex and finds a device by linear search. Results are
 * copies, so callers hold nothing that points into the table once the lock is gone.
 */
#include "capability_requests.h"

#include <algorithm>

namespace vestral::kernel {

CapabilityRequest CapabilityRequests::ask(std::string_view device_id, CapabilityFeatures features) {
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find(requests_, device_id, &CapabilityRequest::device_id);
    if (found == requests_.end()) {
        requests_.push_back({std::string(device_id), features});
        return requests_.back();
    }
    found->features.speakers |= features.speakers;
    found->features.asr |= features.asr;
    return *found;
}

std::vector<CapabilityRequest> CapabilityRequests::pending(const StillPaired& paired) {
    std::lock_guard lock(mutex_);
    // The predicate runs under the table's lock, which is not recursive: it must not call back
    // into this object.
    std::erase_if(requests_, [&](const CapabilityRequest& request) { return !paired(request.device_id); });
    return requests_;
}

void CapabilityRequests::settle(std::string_view device_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(requests_, [&](const CapabilityRequest& request) { return request.device_id == device_id; });
}

}  // namespace vestral::kernel
