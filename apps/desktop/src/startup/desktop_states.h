#pragma once
// Managed state owned by start-up and its inline commands, and their registration.
#include <filesystem>
#include <functional>
#include <memory>

#include "updater/download_accel.h"

namespace vestral::platform {
class AudioHost;
}

namespace vestral::desktop {

class App;

// Registers the managed state objects in their fixed order.
void register_managed_states(App& app);

// The two capture states over `audio`, in their order, and the exit's end of their captures.
void manage_capture_states(App& app, const std::shared_ptr<platform::AudioHost>& audio,
                           const std::function<std::filesystem::path()>& recordings);

}  // namespace vestral::desktop
