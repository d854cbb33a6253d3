#pragma once
// Install-link model identifiers waiting for the front end: start-up fills the buffer until the
// front end first takes it; after that links are emitted at once.
#include <mutex>
#include <string>
#include <vector>

namespace vestral::desktop {

struct DeepLinkBuffer {
    std::mutex mutex;
    std::vector<std::string> pending;
    bool drained = false;
};

// `take_pending_deep_link`: drains the buffer; from now on links are emitted at once.
std::vector<std::string> take_pending_deep_link(DeepLinkBuffer& buffer);

}  // namespace vestral::desktop
