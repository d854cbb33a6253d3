#pragma once
// The paste key presses the user made in the main window, seen by the shell before the page
// hears of them. The clipboard's files are granted only for a fresh press, each press once, so
// a page that asks on its own (polling while the user copies files in a file manager) gets none.
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace vestral::media_grants {

// Long enough for the page to hear of the press and ask; short enough that a press the page let
// pass (in a text field) is not held for a file copied later.
inline constexpr std::chrono::seconds kPastePressLifetime{5};

struct PastePresses {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> pressed;
};

void record_paste_press(PastePresses& presses, std::chrono::steady_clock::time_point now);

// Uses up the latest press; true when it was made at most kPastePressLifetime before `now`.
bool take_paste_press(PastePresses& presses, std::chrono::steady_clock::time_point now);

}  // namespace vestral::media_grants
