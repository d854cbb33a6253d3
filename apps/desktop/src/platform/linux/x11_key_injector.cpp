#include "platform/linux/x11_key_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

#include "platform/linux/x11_display_loss.h"
#include "platform/linux/x11_focus_ping.h"
#include "platform/linux/x11_keymap.h"
#include "platform/linux/x11_own_input.h"

namespace vestral::platform {

namespace {

// A code just used keeps its symbol until the focused application has read the keys sent on it
// (another character taking it over, or none, would change what they type): it says so by
// answering a ping, within this limit...
constexpr auto kCatchUpLimit = std::chrono::seconds(2);
// ...or, one that takes no pings or did not answer one, is given this long since the keys went out.
constexpr auto kRebindSettle = std::chrono::milliseconds(200);
// Keys that went to more than one window: no one answer covers them all.
constexpr unsigned long kMixed = ~0UL;

}  // namespace

X11KeyInjector::~X11KeyInjector() {
    if (display_ == nullptr) return;
    // Spare codes go back to having no symbol, once the keys just sent on them were read.
    for (const Binding& b : bound_) {
        if (!lost_.load()) let_keys_be_read(b.code);
        set_injected_binding(b.code, false);
        KeySym none[2] = {NoSymbol, NoSymbol};
        if (!lost_.load()) XChangeKeyboardMapping(display_, b.code, 2, none, 1);
    }
    close_display(display_);
}

bool X11KeyInjector::read_already(unsigned char code) const {
    return sent_to_[code] == caught_up_.window && caught_up_.at >= sent_at_[code];
}

void X11KeyInjector::let_keys_be_read(unsigned char code) {
    const unsigned long to = sent_to_[code];
    const auto settled = sent_at_[code] + kRebindSettle;
    // The application the keys went to is asked, wherever the focus is now.
    if (to != None && to != kMixed && !lost_.load() && !read_already(code)) {
        // One that did not answer keeps its ping, and is sent no other while it does. It is waited
        // for until the settle time slept to anyway (a hung one costs no more), and a fresh ping
        // the settle time at least, so that one answering again is heard at its first answer;
        // then it has the whole limit again.
        if (to == unanswered_) {
            ask(to);
            if (pending_ && pending_->window == to) (void)await_pending(std::max(settled, pending_->ping.at + kRebindSettle));
        }
        if (to != unanswered_ && !read_already(code)) {
            ++asks_.full_limit;
            ask(to);
            if (pending_ && pending_->window == to &&
                await_pending(std::chrono::steady_clock::now() + kCatchUpLimit) == PingAnswer::Unanswered) {
                ++asks_.ran_out;
                unanswered_ = to;
            }
        }
    }
    if (!read_already(code)) std::this_thread::sleep_until(settled);
}

void X11KeyInjector::ask(unsigned long window) {
    if (pending_ && pending_->window == window) return;
    if (!root_watched_before_) root_watched_before_ = watch_answers(display_);
    if (const std::optional<Ping> ping = ask_ping(display_, window)) pending_ = Pending{window, *ping};
}

PingAnswer X11KeyInjector::await_pending(std::chrono::steady_clock::time_point deadline) {
    const PingAnswer answer = await_answer(display_, pending_->ping, deadline);
    if (answer == PingAnswer::Answered) heard_pending();
    // Given up on as our own loop ended: it will never be answered.
    if (answer == PingAnswer::NotAsked) pending_.reset();
    return answer;
}

void X11KeyInjector::heard_pending() {
    caught_up_ = {pending_->window, pending_->ping.at};
    if (unanswered_ == pending_->window) unanswered_ = None;
    pending_.reset();
}

void X11KeyInjector::watch_focus() {
    watched_ = focused_window();
    if (watched_ == None || watched_ == PointerRoot) return;
    // Leaving it shows as its FocusOut (a grab's too: the keys go to the grabber then), or as its
    // going away.
    XSelectInput(display_, watched_, FocusChangeMask | StructureNotifyMask);
    // A move before the watch held is one too.
    if (focused_window() != watched_) ++focus_moves_;
}

void X11KeyInjector::end_watches() {
    if (root_watched_before_ && !lost_.load()) unwatch_answers(display_, *root_watched_before_);
    root_watched_before_.reset();
    if (watched_ != None && watched_ != PointerRoot && !lost_.load()) XSelectInput(display_, watched_, NoEventMask);
    if (!lost_.load()) XSync(display_, False);
    read_events();
    watched_ = None;
    grab_started_ = false;
    pending_.reset();
}

void X11KeyInjector::note_sent(std::span<const std::pair<unsigned char, bool>> events, unsigned long window,
                               std::chrono::steady_clock::time_point at) {
    if (window != typed_into_ && window == unanswered_) unanswered_ = None;
    typed_into_ = window;
    for (auto [code, down] : events) {
        sent_at_[code] = at;
        sent_to_[code] = sent_to_[code] == None || sent_to_[code] == window ? window : kMixed;
    }
}

unsigned long X11KeyInjector::focused_window() {
    Window window = None;
    int revert = 0;
    if (!lost_.load()) XGetInputFocus(display_, &window, &revert);
    return window;
}

bool X11KeyInjector::connect() {
    if (display_ != nullptr) return true;
    display_ = open_display(&lost_);
    if (display_ == nullptr) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        close_display(display_);
        display_ = nullptr;
        lost_.store(false);
        return false;
    }
    // 2.1 on: raw events come while a grab (a shortcut's, say) holds the keyboard too.
    int xi_major = 2, xi_minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(display_, &xi_major, &xi_minor) != Success) {
        xi_opcode_ = -1;
    }
    return true;
}

// Closed by the call that saw the server go away, on the thread Xlib's failure happened on;
// the next call tries a fresh connection.
void X11KeyInjector::close_if_lost() {
    if (display_ == nullptr || !lost_.load()) return;
    close_display(display_);
    display_ = nullptr;
    spare_.clear();
    bound_.clear();
    pair_starts_.clear();
    // What was known of the old server's windows: a new one may give their ids to others.
    sent_to_.fill(None);
    caught_up_ = {};
    unanswered_ = None;
    pending_.reset();
    root_watched_before_.reset();
    watched_ = None;
    typed_into_ = None;
    lost_.store(false);
}

void X11KeyInjector::reread_keymap() {
    int min_code = 8, max_code = 255;
    XDisplayKeycodes(display_, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return;
    auto syms_of = [&](int code) { return map + static_cast<std::ptrdiff_t>(code - min_code) * per_code; };
    // A binding counts only while its code still types its symbol.
    std::erase_if(bound_, [&](const Binding& b) {
        const bool gone = b.code < min_code || b.code > max_code || *syms_of(b.code) != b.keysym;
        if (gone) set_injected_binding(b.code, false);
        return gone;
    });
    // The bound codes first: the next free one is spare_[bound_.size()].
    spare_.clear();
    for (const Binding& b : bound_) spare_.push_back(b.code);
    for (int code = min_code; code <= max_code; ++code) {
        const KeySym* syms = syms_of(code);
        const bool bound = std::any_of(bound_.begin(), bound_.end(), [&](const Binding& b) { return b.code == code; });
        if (!bound && std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
            spare_.push_back(static_cast<unsigned char>(code));
        }
    }
    XFree(map);
}

unsigned char X11KeyInjector::bind_character(unsigned long keysym) {
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
        if (it->keysym == keysym) {
            bound_.splice(bound_.begin(), bound_, it);
            return it->code;
        }
    }
    unsigned char code = 0;
    if (bound_.size() < spare_.size()) {
        code = spare_[bound_.size()];
    } else if (!bound_.empty()) {
        code = bound_.back().code;  // the least recently used character gives its code up
        bound_.pop_back();
    } else {
        return 0;
    }
    // The same symbol on both levels: Shift held by the user changes nothing.
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, code, 2, syms, 1);
    set_injected_binding(code, true);
    sent_to_[code] = None;
    bound_.push_front({code, keysym});
    return code;
}

// Xlib crashes in a keymap lookup on a connection that failed: once lost, nothing is asked.
unsigned char X11KeyInjector::code_of(unsigned long keysym) {
    return lost_.load() ? 0 : static_cast<unsigned char>(XKeysymToKeycode(display_, keysym));
}

bool X11KeyInjector::held(unsigned char code) {
    char keys[32] = {};
    if (!lost_.load()) XQueryKeymap(display_, keys);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
}

namespace {

bool is_modifier(std::uint16_t vk) { return (vk >= 0x10 && vk <= 0x12) || (vk >= 0xA0 && vk <= 0xA5) || vk == 0x5B || vk == 0x5C; }

}  // namespace

unsigned long X11KeyInjector::spare_symbol(const InjectedKey& key) {
    if (key.vk == 0) return keysym_of_character(key.character);
    if (is_modifier(key.vk)) return 0;
    const std::vector<unsigned long> syms = keysyms_of_virtual_key(key.vk);
    return !syms.empty() && !lost_.load() && code_of(syms.front()) == 0 ? syms.front() : 0;
}

std::vector<unsigned char> X11KeyInjector::codes_for(const InjectedKey& key) {
    if (const unsigned long sym = spare_symbol(key); sym != 0) return {bind_character(sym)};
    std::vector<unsigned long> syms = keysyms_of_virtual_key(key.vk);
    if (syms.empty()) return {};
    if (!is_modifier(key.vk)) return {code_of(syms.front())};
    std::vector<unsigned char> held;
    append_held(syms, held);
    if (auto it = pair_starts_.find(key.vk); it != pair_starts_.end()) {
        PairStart& open = it->second;
        // The second key of a pair undoes exactly what the first did, whatever the user did between.
        if (open.release == key.down && open.inner == 0) {
            std::vector<unsigned char> codes = std::move(open.codes);
            pair_starts_.erase(it);
            return codes;
        }
        // A pair of the same key inside it (the Control of a Ctrl+Enter while the Alt is let go
        // of) finds the modifier as the first key left it: it changes nothing, and leaves the undo
        // to the outer pair.
        if (open.release == key.down) {
            --open.inner;
            return {};
        }
        if (held.empty() == open.release) {
            ++open.inner;
            return {};
        }
    }
    // A release lets go of every key of the modifier that is down (none when the user let go
    // first); a press puts one down unless the user holds one, which its release would let go of.
    const std::vector<unsigned char> codes =
        !key.down ? held : held.empty() ? std::vector<unsigned char>{code_of(syms.front())} : std::vector<unsigned char>{};
    pair_starts_[key.vk] = {!key.down, codes};
    return codes;
}

void X11KeyInjector::append_held(std::span<const unsigned long> syms, std::vector<unsigned char>& codes) {
    for (unsigned long s : syms) {
        const unsigned char code = code_of(s);
        if (code != 0 && held(code) && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
}

std::vector<unsigned char> X11KeyInjector::held_modifiers_besides(std::span<const InjectedKey> keys) {
    constexpr unsigned long kModifiers[][2] = {{XK_Control_L, XK_Control_R}, {XK_Shift_L, XK_Shift_R}, {XK_Super_L, XK_Super_R}};
    std::vector<unsigned char> codes;
    for (const auto& modifier : kModifiers) {
        const bool own = std::any_of(keys.begin(), keys.end(), [&](const InjectedKey& k) {
            const std::vector<unsigned long> syms = k.vk != 0 ? keysyms_of_virtual_key(k.vk) : std::vector<unsigned long>{};
            return std::find_first_of(syms.begin(), syms.end(), std::begin(modifier), std::end(modifier)) != syms.end();
        });
        if (!own) append_held(modifier, codes);
    }
    return codes;
}

bool X11KeyInjector::watch_keys(bool on) {
    if (xi_opcode_ < 0 || lost_.load()) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    return true;
}

void X11KeyInjector::read_events() {
    while (!lost_.load() && XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (pending_ && is_answer(ev, pending_->ping)) {
            heard_pending();
            continue;
        }
        if ((ev.type == FocusOut || ev.type == UnmapNotify || ev.type == DestroyNotify) && watched_ != None && ev.xany.window == watched_) {
            if (ev.type == FocusOut && ev.xfocus.mode == NotifyGrab && modifiers_sent_) {
                grab_started_ = true;
            } else {
                ++focus_moves_;
            }
            continue;
        }
        if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_ ||
            (ev.xcookie.evtype != XI_RawKeyPress && ev.xcookie.evtype != XI_RawKeyRelease) || !XGetEventData(display_, &ev.xcookie)) {
            continue;
        }
        const int code = static_cast<const XIRawEvent*>(ev.xcookie.data)->detail;
        if (code >= 0 && code < 256) ++raw_seen_[static_cast<std::size_t>(code)];
        XFreeEventData(display_, &ev.xcookie);
    }
}

std::size_t X11KeyInjector::send(std::span<const InjectedKey> keys) {
    std::lock_guard lock(mutex_);
    if (!connect()) return 0;
    reread_keymap();
    raw_seen_.fill(0);
    const std::uint64_t moves_before = focus_moves_;
    watch_focus();
    std::vector<std::pair<unsigned char, bool>> events;
    bool modifiers_only = true;  // of `events`
    // A held Control, Shift or Super (the dictation chord, say) would make typed keys shortcuts
    // of the focused application (Ctrl+V a paste, Ctrl+BackSpace a word deletion), a paste
    // Super+Ctrl+V and an Enter Shift+Enter: a batch lets go of the ones it does not press
    // itself first and presses them again after, those the user still holds.
    const std::vector<unsigned char> lifted = held_modifiers_besides(keys);
    // From the lift on the server has these keys up whatever the user does: a user letting go of
    // one shows only in the session's raw key events.
    const bool watching = !lifted.empty() && watch_keys(true);
    for (unsigned char code : lifted) events.emplace_back(code, false);
    // The bindings reach the server before the keys that use them.
    auto flush = [&] {
        XSync(display_, False);
        if (lost_.load()) return events.clear();
        if (events.empty()) return;
        // A grab that modifier keys sent before started takes these.
        if (std::exchange(grab_started_, false)) ++focus_moves_;
        own_input_marker().expect(events.size());
        for (auto [code, down] : events) XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
        modifiers_sent_ = modifiers_only;
        read_events();
        modifiers_sent_ = false;
        // Once the focus moved, where each key went is not known.
        note_sent(events, focus_moves_ == moves_before ? watched_ : kMixed, std::chrono::steady_clock::now());
        events.clear();
        modifiers_only = true;
    };
    if (!lifted.empty()) {
        flush();
        if (modifiers_let_go_) modifiers_let_go_();
    }
    std::size_t dispatched = 0;
    std::vector<unsigned char> pressed;  // codes this batch holds down
    for (const InjectedKey& key : keys) {
        if (lost_.load()) break;
        // A new symbol that takes a code over sends the keys before it first.
        const unsigned long sym = spare_symbol(key);
        const bool rebinds = sym != 0 && bound_.size() == spare_.size() &&
                             std::none_of(bound_.begin(), bound_.end(), [&](const Binding& b) { return b.keysym == sym; });
        if (rebinds) {
            flush();
            let_keys_be_read(bound_.back().code);
        }
        // A modifier key may rightly have no key to send: the user holds it, or let go of it.
        std::vector<unsigned char> codes = codes_for(key);
        if (std::find(codes.begin(), codes.end(), 0) != codes.end() || (codes.empty() && !is_modifier(key.vk))) break;
        if (!is_modifier(key.vk)) modifiers_only = false;
        for (unsigned char code : codes) {
            events.emplace_back(code, key.down);
            std::erase(pressed, code);
            if (key.down) pressed.push_back(code);
        }
        ++dispatched;
    }
    // A batch cut short lets go of what it pressed: a Control left down would turn the user's
    // next keys into shortcuts.
    if (dispatched < keys.size()) {
        for (unsigned char code : pressed) events.emplace_back(code, false);
    }
    flush();
    // A key the user let go of (or pressed again) meanwhile has more events than the lift's own
    // release: pressed again it would stay down, and turn the user's next keys into shortcuts.
    if (watching) read_events();
    for (unsigned char code : lifted) {
        if (raw_seen_[code] <= 1) events.emplace_back(code, true);
    }
    if (watching) watch_keys(false);
    flush();
    // What came meanwhile (raw keys, keymap notices, the windows' notices of a ping) is not kept.
    end_watches();
    // Keys sent to a server that went away reached nobody.
    if (lost_.load()) dispatched = 0;
    close_if_lost();
    return dispatched;
}

bool X11KeyInjector::key_down(std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    if (!connect()) return false;
    // The state comes first: a server that went away is noticed before any keymap lookup.
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    bool down = false;
    for (unsigned long s : keysyms_of_virtual_key(vk)) {
        const unsigned char code = code_of(s);
        down = down || (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0);
    }
    close_if_lost();
    return down;
}

X11KeyInjector::Asks X11KeyInjector::asks() {
    std::lock_guard lock(mutex_);
    return asks_;
}

FocusSnapshot X11KeyInjector::focus() {
    std::lock_guard lock(mutex_);
    if (!connect()) return {};
    const unsigned long window = focused_window();
    close_if_lost();
    return {static_cast<std::uint64_t>(window), focus_moves_};
}

}  // namespace vestral::platform
