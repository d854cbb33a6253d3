/*
 * Turns a batch of opened URLs into one JSON array text and has the window shell run the listeners
 * with it on the main thread.
 */
#include "shell/facilities/deep_link_events.h"

#include "json/writer.h"
#include "platform/window_shell.h"

namespace vestral::desktop {

void DeepLinkFacility::listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void DeepLinkFacility::open_urls(const std::vector<std::string>& urls) {
    json::Writer w;
    w.begin_array();
    for (const std::string& url : urls) w.string(url);
    w.end_array();
    std::vector<Listener> listeners;
    {
        // The list is copied under the lock and called outside it, so a listener may itself call
        // listen without deadlock; one added then hears only later batches.
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    shell_.run_on_main([listeners = std::move(listeners), payload = w.take()] {
        for (const Listener& listener : listeners) listener(payload);
    });
}

}  // namespace vestral::desktop
