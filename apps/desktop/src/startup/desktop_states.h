#pragma once
// Managed state owned by start-up and its inline commands, and their registration.
#include <atomic>

namespace vestral::desktop {

class App;

// The download-acceleration switch; the updater reads it.
struct DownloadAccelState {
    std::atomic<bool> enabled{false};
};

// Registers the managed state objects in their fixed order.
void register_managed_states(App& app);

}  // namespace vestral::desktop
