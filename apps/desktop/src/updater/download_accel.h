#pragma once
// The download-acceleration switch: a managed state that the updater reads.
#include <atomic>

namespace vestral::desktop {

struct DownloadAccelState {
    std::atomic<bool> enabled{false};
};

}  // namespace vestral::desktop
