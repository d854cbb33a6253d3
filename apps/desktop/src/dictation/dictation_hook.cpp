/*
 * Turns raw key events into dictation presses and recorded shortcuts. The keyboard's listener
 * calls on_key, which feeds a running recording first and otherwise the registered hotkey, either
 * a main key with modifiers or a chord of modifiers alone. Results go into queues, and two emitter
 * threads pop them and call the emitters the callers supplied. The listener starts with the first
 * registration or recording, and a watchdog starts it again after it has ended. The threads share
 * their state through atomics and small mutexes.
 */
#include "dictation/dictation_hook.h"

#include <array>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "desktop_log/desktop_log.h"
#include "desktop_log/thread_entry.h"
#include "dictation/event_queue.h"
#include "dictation/shortcut_vocabulary.h"

namespace vestral::dictation {

namespace {

void log_line(std::string_view line) { desktop_log::append_desktop_log_line(line, false); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

struct SideKey {
    std::uint16_t vk;
    ModifierMask bits;
};
// The low hex digit is the modifier on either side and the rest tells the side: left Shift is
// 0x001 plus 0x400, right Shift 0x001 plus 0x800.
constexpr std::array<SideKey, 8> kSideKeys{{{vk::LShift, 0x401}, {vk::RShift, 0x801}, {vk::LControl, 0x012},
                                            {vk::RControl, 0x022}, {vk::LMenu, 0x044}, {vk::RMenu, 0x084},
                                            {vk::LWin, 0x108}, {vk::RWin, 0x208}}};

// The same modifier's key on the other side.
std::uint16_t other_side(std::uint16_t vk) {
    switch (vk) {
        case vk::LWin: return vk::RWin;
        case vk::RWin: return vk::LWin;
        default: return static_cast<std::uint16_t>(vk ^ 1);  // 0xA0..0xA5 pair up as left/right
    }
}

ModifierMask generic_bit(std::uint16_t vk) {
    switch (vk) {
        case vk::Shift: return 0x1;
        case vk::Control: return 0x2;
        case vk::Menu: return 0x4;
        default: return 0;
    }
}

}  // namespace

// The state behind DictationHook, shared so that a delayed press still sleeping can keep it alive
// after the hook is destroyed.
struct DictationHook::Core : std::enable_shared_from_this<Core> {
    Core(platform::KeyboardHook& keyboard, const std::atomic<bool>& push_to_talk, HookTimings timings)
        : keyboard(keyboard), push_to_talk(push_to_talk), timings(timings) {}

    platform::KeyboardHook& keyboard;
    const std::atomic<bool>& push_to_talk;
    const HookTimings timings;

    std::atomic<std::uint64_t> press_sequence{0};
    // pressed_emitted means a press was sent and its release is still owed; tap_pending means a
    // tap-mode chord has seen no other key yet.
    std::atomic<bool> hotkey_active{false}, chord_engaged{false}, tap_pending{false}, pressed_emitted{false};
    // The first two give the listener's state: both false is down, only threads_started is
    // starting, both true is running.
    std::atomic<bool> threads_started{false}, hook_installed{false}, watchdog_started{false};
    std::atomic<bool> recording{false}, record_modifier_seen{false};
    std::atomic<ModifierMask> record_modifier_mask{0};
    std::atomic<std::uint64_t> record_key_events{0}, hook_keys{0};

    std::mutex hotkey_mutex;
    std::optional<DictationHotkey> hotkey;
    std::mutex emitter_mutex;
    Emitter emitter;
    std::mutex record_emitter_mutex;
    RecordEmitter record_emitter;

    EventQueue<bool> events;
    EventQueue<desktop::ShortcutRecordPayload> record_events;
    // Guards the two emitter threads' start; a start that threw leaves its thread unjoinable, so the
    // next registration tries again.
    std::mutex emitters_start_mutex;
    std::jthread emit_thread, record_emit_thread, watchdog;

    void post(bool pressed) { events.push(pressed); }
    void post_record(desktop::ShortcutRecordPayload payload) { record_events.push(std::move(payload)); }

    // Ends a press in progress: a pending delayed press no longer fires, a sent "pressed" gets
    // its "released".
    void end_press() {
        press_sequence.fetch_add(1);
        if (pressed_emitted.exchange(false)) post(false);
    }

    ModifierMask physical_mask() {
        ModifierMask mask = 0;
        for (const SideKey& k : kSideKeys) {
            if (keyboard.key_down(k.vk)) mask |= k.bits;
        }
        return mask;
    }

    // The held modifiers with the event's own key applied, which the snapshot may not show yet.
    ModifierMask current_mask(std::uint16_t vk, bool down) {
        ModifierMask mask = physical_mask();
        if (ModifierMask generic = generic_bit(vk)) {
            mask = down ? (mask | generic) : (mask & ~generic);
        } else if (ModifierMask bits = side_key_bits(vk)) {
            if (down) {
                mask |= bits;
            } else {
                mask &= ~bits;
                // The generic bit went with the released side and comes back if the other side is
                // still held: with both Controls down, releasing the left turns 0x032 into 0x020
                // and then 0x022.
                if (keyboard.key_down(other_side(vk))) mask |= bits & kGenericBits;
            }
        }
        return mask;
    }

    void start_emitters() {
        std::lock_guard lock(emitters_start_mutex);
        if (emit_thread.joinable()) return;
        emit_thread = std::jthread([this] {
            desktop::run_thread_body("vestral-dictation-emit", [this] {
                while (auto pressed = events.pop()) {
                    // Locked only after the wait, so an idle queue never keeps register_hotkey
                    // from replacing the emitter. The lock is held during the call, so an emitter
                    // must not register a hotkey itself: it would wait on its own lock.
                    std::lock_guard lock(emitter_mutex);
                    if (emitter) emitter(*pressed);
                }
            });
        });
    }

    void start_record_emitter() {
        std::lock_guard lock(emitters_start_mutex);
        if (record_emit_thread.joinable()) return;
        record_emit_thread = std::jthread([this] {
            desktop::run_thread_body("vestral-dictation-record-emit", [this] {
                while (auto event = record_events.pop()) emit_recorded_shortcut(*event);
            });
        });
    }

    void emit_recorded_shortcut(const desktop::ShortcutRecordPayload& event) {
        log_line(fmt::format("dictation: record emit mods_count={} has_key={} done={} cancelled={}", event.mods.size(),
                             bool_text(event.key.has_value()), bool_text(event.done), bool_text(event.cancelled)));
        std::lock_guard lock(record_emitter_mutex);
        if (record_emitter) record_emitter(event);
    }

    bool ensure_hook_threads() {
        // The exchange lets one caller do the start. Others wait for it in 250 steps of 10 ms,
        // about 2.5 seconds, and then report whether the listener is up.
        if (threads_started.exchange(true)) {
            for (int i = 0; i < 250; ++i) {
                if (hook_installed.load()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return hook_installed.load();
        }
        // A thread that cannot start leaves the listener down; the next call starts it again.
        try {
            start_emitters();
        } catch (const std::system_error&) {
            threads_started.store(false);
            return false;
        }
        // Weak, so that callbacks kept by the keyboard do not hold the core alive, and a late
        // event finds nothing to lock instead of a destroyed core.
        std::weak_ptr<Core> weak = weak_from_this();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        const bool installed = keyboard.start(
            [weak](std::uint16_t vk, bool down) {
                if (auto core = weak.lock()) core->on_key(vk, down);
            },
            [weak, ended] {
                ended->store(true);
                if (auto core = weak.lock()) {
                    // Keys held when the display went away send no releases: the press ends here.
                    core->chord_engaged.store(false);
                    core->tap_pending.store(false);
                    core->end_press();
                    // hook_installed goes down before threads_started. The other way round, a new
                    // start could slip in between and have its own installed flag cleared here.
                    core->hook_installed.store(false);
                    core->threads_started.store(false);
                    log_line("dictation: windows hook thread exited (unhooked)");
                }
            });
        if (!installed) {
            threads_started.store(false);
            return false;
        }
        hook_installed.store(true);
        // A listener that ended before this store would otherwise count as running for ever,
        // and the watchdog would never start it again.
        if (ended->load()) {
            hook_installed.store(false);
            threads_started.store(false);
        }
        if (!watchdog_started.exchange(true)) {
            try {
                watchdog = std::jthread([this](std::stop_token stop) {
                    desktop::run_thread_body("vestral-dictation-hook-watchdog", [this, stop] { run_watchdog(stop); });
                });
            } catch (const std::system_error&) {
                watchdog_started.store(false);  // the next listener start tries again
            }
        }
        return true;
    }

    // The listener reports every key event, so it cannot fall silent while input arrives: only
    // a listener that ended (its display went away) is started again.
    void run_watchdog(std::stop_token stop) {
        while (desktop::wait_unless_stopped(stop, timings.watchdog_period)) {
            // threads_started alone means another caller is in the middle of a start, which the
            // watchdog leaves to it.
            if (hook_installed.load() || threads_started.load()) continue;
            const bool ok = ensure_hook_threads();
            log_line(fmt::format("dictation: windows hook reinstall (thread down) ok={}", bool_text(ok)));
        }
    }

    // A press whose delay thread cannot start is dropped: the failure must not end the
    // listener's thread, and a press without its delay would fire inside longer shortcuts.
    void start_delayed_press() {
        // The press fires only if its number is still the latest after the delay. If the sequence
        // goes from 5 to 6 and the chord breaks after 100 ms, end_press makes it 7, and the thread
        // holding 6 sends nothing at 220 ms.
        const std::uint64_t s = press_sequence.fetch_add(1) + 1;
        try {
            // Nothing joins this thread. The shared pointer keeps the core valid, and a press
            // posted after the queue was closed is dropped by push. The body must not use keyboard
            // or push_to_talk, which may be gone by then.
            std::thread([self = shared_from_this(), s] {
                std::this_thread::sleep_for(self->timings.hold_delay);
                // The exchange has to stay the last test: it claims the press, and claiming before
                // another condition refuses would mark a press as sent that never was.
                if (self->press_sequence.load() == s && self->chord_engaged.load() && self->hotkey_active.load() &&
                    !self->recording.load() && !self->pressed_emitted.exchange(true)) {
                    self->post(true);
                }
            }).detach();
        } catch (const std::system_error&) {
            log_line("dictation: hold press dropped — its delay thread could not start");
        }
    }

    void on_key(std::uint16_t vk, bool down) {
        hook_keys.fetch_add(1);
        // A recording takes every key, so the keys being recorded cannot also trigger the current
        // hotkey.
        if (recording.load()) {
            record_step(vk, down);
            return;
        }
        std::optional<DictationHotkey> hk;
        {
            std::lock_guard lock(hotkey_mutex);
            hk = hotkey;
        }
        if (!hk) return;
        const ModifierMask m = current_mask(vk, down);
        const ModifierMask r = hk->modifiers;
        if (hk->key) {
            main_key_step(*hk->key, vk, down, m, r);
        } else {
            chord_step(vk, down, m, r);
        }
    }

    void main_key_step(std::uint16_t key, std::uint16_t vk, bool down, ModifierMask m, ModifierMask r) {
        if (is_modifier_key(vk)) {
            // Releasing a modifier ends the press before the main key comes up. With
            // Control+Space, letting go of Control sends the release, and the later Space release
            // finds pressed_emitted false and sends nothing.
            if (pressed_emitted.load() && !modifiers_match(r, m)) end_press();
        } else if (vk == key && down) {
            // Key repeat finds the press already sent.
            if (modifiers_match(r, m) && hotkey_active.load() && !pressed_emitted.exchange(true)) post(true);
        } else if (vk == key) {
            if (pressed_emitted.exchange(false)) post(false);
        }
    }

    // In hold mode the press is sent after the chord has stayed engaged for the delay, and its
    // release when the chord breaks. In tap mode breaking the chord sends both together.
    void chord_step(std::uint16_t vk, bool down, ModifierMask m, ModifierMask r) {
        if (!is_modifier_key(vk)) {
            if (down) {
                // An ordinary key means the modifiers belong to a longer shortcut, so the waiting
                // press and the tap are called off. A press already sent goes on, and typing
                // during it does not end it.
                if (!pressed_emitted.load()) press_sequence.fetch_add(1);
                tap_pending.store(false);
            }
            return;
        }
        bool engages = false, breaks = false;
        // The constant leaves out bits 4 to 11, where kSideKeys puts the sides, so left and right
        // count as equal here. Left Control 0x012 against right Control 0x022 differs by 0x030,
        // which masks to 0.
        if (((r ^ m) & 0xFFFFF00F) == 0) {
            if ((r & kSideBits) == 0) {
                engages = !chord_engaged.exchange(true);
            } else {
                // Each side the shortcut names must be held. Wanting 0x012 while 0x022 is held
                // leaves 0x010 missing, so the chord is not full; holding both, 0x032, is enough.
                const bool full = (r & ~m & kSideBits) == 0;
                const bool was = chord_engaged.exchange(full);
                engages = full && !was;
                breaks = !full && was;
            }
        } else {
            breaks = chord_engaged.exchange(false);
        }
        const bool hold = push_to_talk.load();
        if (engages && hotkey_active.load()) {
            if (hold) {
                start_delayed_press();
            } else {
                tap_pending.store(true);
            }
        }
        if (breaks) {
            const bool tap = tap_pending.exchange(false);
            end_press();
            // A generic bit in m that r lacks means an added modifier broke the chord, not a
            // release. For Control+Win, adding Shift leaves 0x001 and no tap is sent, while
            // letting go of Win leaves 0 and the tap counts.
            if (!hold && hotkey_active.load() && tap && (m & ~r & kGenericBits) == 0) {
                post(true);
                post(false);
            }
        }
    }

    void record_step(std::uint16_t vk, bool down) {
        record_key_events.fetch_add(1);
        if (is_modifier_key(vk)) {
            const ModifierMask m = current_mask(vk, down);
            const ModifierMask old = record_modifier_mask.exchange(m);
            if (m == old) return;
            if (m != 0) {
                record_modifier_seen.store(true);
                post_record({modifier_names(m), std::nullopt, false, false});
            } else if (record_modifier_seen.load()) {
                // All modifiers are up, which finishes a shortcut of modifiers alone. The names
                // come from the previous mask, since m is already 0.
                recording.store(false);
                post_record({modifier_names(old), std::nullopt, true, false});
            }
            return;
        }
        if (!down) return;
        if (vk == vk::Escape) {
            recording.store(false);
            post_record({{}, std::nullopt, false, true});
            return;
        }
        std::optional<std::string> name = key_name(vk);
        if (!name) return;
        const ModifierMask s = physical_mask();
        if (s == 0 && !desktop::is_function_key_name(*name)) return;  // a plain key alone is no shortcut
        recording.store(false);
        post_record({modifier_names(s), std::move(name), true, false});
    }
};

DictationHook::DictationHook(platform::KeyboardHook& keyboard, const std::atomic<bool>& push_to_talk, HookTimings timings)
    : core_(std::make_shared<Core>(keyboard, push_to_talk, timings)) {}

// The order matters. The watchdog goes first, or it could start the listener again after stop().
// The queues close once the listener has been stopped, and closing them wakes the emitter threads
// out of pop() so that the joins return; events still queued are dropped.
DictationHook::~DictationHook() {
    core_->watchdog.request_stop();
    if (core_->watchdog.joinable()) core_->watchdog.join();
    core_->keyboard.stop();
    core_->events.close();
    core_->record_events.close();
    if (core_->emit_thread.joinable()) core_->emit_thread.join();
    if (core_->record_emit_thread.joinable()) core_->record_emit_thread.join();
}

desktop::DictationHotkeyStatus DictationHook::register_hotkey(const std::string& shortcut, Emitter emitter) {
    Core& c = *core_;
    std::optional<DictationHotkey> parsed = parse_shortcut(shortcut);
    if (!parsed) {
        c.hotkey_active.store(false);
        std::lock_guard lock(c.hotkey_mutex);
        c.hotkey.reset();
        return desktop::dictation_hotkey_unparsable(shortcut);
    }
    {
        std::lock_guard lock(c.hotkey_mutex);
        c.hotkey = parsed;
    }
    {
        std::lock_guard lock(c.emitter_mutex);
        c.emitter = std::move(emitter);
    }
    const bool installed = c.ensure_hook_threads();
    // Raised last, so on a first registration no press is sent before the shortcut and its emitter
    // are in place.
    c.hotkey_active.store(installed);
    return installed ? desktop::dictation_hotkey_active(shortcut) : desktop::dictation_hotkey_hook_failed(shortcut);
}

desktop::DictationHotkeyStatus DictationHook::unregister_hotkey() {
    Core& c = *core_;
    // Lowered first, so that keys arriving during the calls below start no new press. The emitter
    // stays set, because a release queued by end_press still has to reach it.
    c.hotkey_active.store(false);
    c.end_press();
    std::lock_guard lock(c.hotkey_mutex);
    c.hotkey.reset();
    return desktop::dictation_hotkey_disabled();
}

desktop::ShortcutRecordingStatus DictationHook::record_start(RecordEmitter emitter) {
    Core& c = *core_;
    if (!c.ensure_hook_threads()) return desktop::shortcut_recording_hook_failed();
    // A recording that cannot report what it records does not begin; the next start tries again.
    try {
        c.start_record_emitter();
    } catch (const std::system_error&) {
        return desktop::shortcut_recording_hook_failed();
    }
    // While recording, keys no longer reach the hotkey steps, so a press in progress would miss
    // its release and is ended here.
    c.end_press();
    c.tap_pending.store(false);
    c.record_modifier_mask.store(0);
    c.record_modifier_seen.store(false);
    {
        std::lock_guard lock(c.record_emitter_mutex);
        c.record_emitter = std::move(emitter);
    }
    c.record_key_events.store(0);
    c.hook_keys.store(0);
    // Set after the emitter and the cleared mask are in place, since the listener acts on it with
    // the very next key.
    c.recording.store(true);
    log_line("dictation: record_start armed (windows hook ready, recording=true)");
    return desktop::shortcut_recording_armed();
}

void DictationHook::record_cancel() {
    Core& c = *core_;
    log_line(fmt::format("dictation: record_cancel (windows) key_events_seen={} hook_keys_total={}", c.record_key_events.load(),
                         c.hook_keys.load()));
    c.recording.store(false);
    std::lock_guard lock(c.record_emitter_mutex);
    c.record_emitter = nullptr;
}

}  // namespace vestral::dictation
