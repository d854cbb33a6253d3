#pragma once
// The dictation hotkey on the desktop's keyboard listener: hold and tap chords of modifiers,
// modifier-plus-key shortcuts, and recording a new shortcut from the keys the user presses.
// "pressed"/"released" and the recorder's events reach the front end through threads of their
// own, so the listener never waits on the interface.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/keyboard_input.h"
#include "records/capture_event_payloads.h"
#include "records/dictation_status_results.h"

namespace vestral::dictation {

inline constexpr char kDictationShortcutEvent[] = "vestral://dictation/shortcut";
inline constexpr char kShortcutRecordEvent[] = "dictation://shortcut-record";

struct HookTimings {
    std::chrono::milliseconds hold_delay{220};
    std::chrono::milliseconds watchdog_period{5000};
};

class DictationHook {
public:
    using Emitter = std::function<void(bool pressed)>;
    using RecordEmitter = std::function<void(const desktop::ShortcutRecordPayload&)>;

    // `push_to_talk` selects hold (true) or tap mode of modifier-only chords when they engage
    // or break.
    DictationHook(platform::KeyboardHook& keyboard, const std::atomic<bool>& push_to_talk, HookTimings timings = {});
    ~DictationHook();
    DictationHook(const DictationHook&) = delete;
    DictationHook& operator=(const DictationHook&) = delete;

    // `emitter` is bound to the shortcut text exactly as given.
    desktop::DictationHotkeyStatus register_hotkey(const std::string& shortcut, Emitter emitter);
    desktop::DictationHotkeyStatus unregister_hotkey();
    desktop::ShortcutRecordingStatus record_start(RecordEmitter emitter);
    void record_cancel();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace vestral::dictation
