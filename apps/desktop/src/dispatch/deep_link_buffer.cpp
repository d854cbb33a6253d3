/*
 * Empties the pending links and marks the buffer drained under one lock.
 */
#include "dispatch/deep_link_buffer.h"

#include <utility>

namespace vestral::desktop {

std::vector<std::string> take_pending_deep_link(DeepLinkBuffer& buffer) {
    std::lock_guard lock(buffer.mutex);
    buffer.drained = true;
    return std::exchange(buffer.pending, {});
}

}  // namespace vestral::desktop
