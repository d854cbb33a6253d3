#include "media_grants/paste_presses.h"

namespace vestral::media_grants {

void record_paste_press(PastePresses& presses, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(presses.mutex);
    presses.pressed = now;
}

bool take_paste_press(PastePresses& presses, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(presses.mutex);
    const auto pressed = std::exchange(presses.pressed, std::nullopt);
    return pressed && *pressed <= now && now - *pressed <= kPastePressLifetime;
}

}  // namespace vestral::media_grants
