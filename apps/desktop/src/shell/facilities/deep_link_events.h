#pragma once
// The deep-link facility: URLs opened while the application runs arrive as the event
// "deep-link://new-url", whose payload is a JSON array of the URLs. On this platform a link
// opened while the application runs starts a second launch, whose "vestral:" arguments the
// running instance passes on through the facility.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::platform {
class WindowShell;
}

namespace vestral::desktop {

class DeepLinkFacility {
public:
    using Listener = std::function<void(std::string_view payload_json)>;

    explicit DeepLinkFacility(platform::WindowShell& shell) : shell_(shell) {}

    // Listeners run on the main thread, in the order they were added.
    void listen(Listener listener);
    // From any thread.
    void open_urls(const std::vector<std::string>& urls);

private:
    platform::WindowShell& shell_;
    std::mutex mutex_;
    std::vector<Listener> listeners_;
};

}  // namespace vestral::desktop
