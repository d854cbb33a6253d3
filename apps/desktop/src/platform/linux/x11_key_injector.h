#pragma once
// Synthetic keys on X11 through XTest. Characters are typed through spare key codes that are
// bound to the character's symbol for the time they are needed, so any character types as
// itself whatever the keyboard layout and whatever modifiers are held; so is a key the layout
// lacks (the V of Ctrl+V on a Cyrillic layout).
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/keyboard_input.h"
#include "platform/linux/x11_focus_ping.h"

typedef struct _XDisplay Display;

namespace vestral::platform {

class X11KeyInjector final : public KeyInjector {
public:
    X11KeyInjector() = default;
    // `modifiers_let_go` runs in each batch that lets go of the user's held modifiers, right after
    // it did and before its keys: tests act as the user there.
    explicit X11KeyInjector(std::function<void()> modifiers_let_go) : modifiers_let_go_(std::move(modifiers_let_go)) {}
    ~X11KeyInjector() override;
    X11KeyInjector(const X11KeyInjector&) = delete;
    X11KeyInjector& operator=(const X11KeyInjector&) = delete;

    std::size_t send(std::span<const InjectedKey> keys) override;
    bool key_down(std::uint16_t vk) override;
    FocusSnapshot focus() override;

    // How the applications typed into were asked whether they read their keys: with the whole
    // limit, and how many of those ran it out. Tests read it.
    struct Asks {
        std::size_t full_limit = 0;
        std::size_t ran_out = 0;
    };
    Asks asks();

private:
    struct Binding {
        unsigned char code;
        unsigned long keysym;
    };
    bool connect();
    void close_if_lost();
    // Reads the keyboard map again: a new one (a layout change) drops our bindings and may give
    // spare codes symbols of their own.
    void reread_keymap();
    // The symbol `key` types through a spare code (a character, or a key the layout lacks); 0
    // when it has a key of its own.
    unsigned long spare_symbol(const InjectedKey& key);
    // The key codes that press `key`; empty when it cannot be sent.
    std::vector<unsigned char> codes_for(const InjectedKey& key);
    unsigned char bind_character(unsigned long keysym);
    // Waits until the keys last sent on `code` have been read, or had their time to be.
    void let_keys_be_read(unsigned char code);
    bool read_already(unsigned char code) const;
    // Pings the application of `window`, unless its last ping is still unanswered.
    void ask(unsigned long window);
    // Waits for the answer to the ping asked until `deadline`.
    PingAnswer await_pending(std::chrono::steady_clock::time_point deadline);
    // The pinged application has read every key sent to it before the ping.
    void heard_pending();
    // Watches the window with the focus for the focus leaving it, as a batch starts.
    void watch_focus();
    // Answers and focus moves can no longer come: the end of a batch.
    void end_watches();
    // Notes that `events` went to `window` at `at`.
    void note_sent(std::span<const std::pair<unsigned char, bool>> events, unsigned long window, std::chrono::steady_clock::time_point at);
    // The window with the keyboard focus; none on a lost display.
    unsigned long focused_window();
    unsigned char code_of(unsigned long keysym);
    bool held(unsigned char code);
    // Adds the codes of `syms` that are down now and not in `codes` yet.
    void append_held(std::span<const unsigned long> syms, std::vector<unsigned char>& codes);
    // The Control, Shift and Super keys that are down now, of the modifiers `keys` has no key of.
    std::vector<unsigned char> held_modifiers_besides(std::span<const InjectedKey> keys);
    // Starts or stops the delivery of the session's raw key events; false when there is none.
    bool watch_keys(bool on);
    // Reads the events that arrived: raw key events, focus moves, answers to the ping.
    void read_events();

    std::mutex mutex_;
    Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
    int xi_opcode_ = -1;  // the input extension's, -1 without one
    std::function<void()> modifiers_let_go_;
    std::vector<unsigned char> spare_;  // codes the keyboard gives no symbol, ours first
    std::list<Binding> bound_;          // most recently used first
    // When keys on each code were last sent: an application reads its keys, and looks their
    // symbols up in the map as it is then, some time after they were sent.
    std::array<std::chrono::steady_clock::time_point, 256> sent_at_{};
    // Where the keys on each code went since it took its symbol: the window that had the focus
    // then, none before any, kMixed for more than one (or a focus that moved as they went).
    std::array<unsigned long, 256> sent_to_{};
    // The application of `window` had read every key sent to it before `at`.
    struct CaughtUp {
        unsigned long window = 0;
        std::chrono::steady_clock::time_point at{};
    };
    CaughtUp caught_up_;
    // A window that took a ping and did not answer it: asking it with the whole limit again
    // would cost that at every key retaken. It has the whole limit again once it answers, or
    // once the keys come back to it from another window.
    unsigned long unanswered_ = 0;
    // The ping not answered yet, and the window whose keys it asks about: a hung application is
    // not sent another, which would only queue up in it, and whenever its answer comes it counts.
    struct Pending {
        unsigned long window = 0;
        Ping ping;
    };
    std::optional<Pending> pending_;
    // What this connection watched on the root window before it watched it for answers.
    std::optional<long> root_watched_before_;
    Asks asks_;
    unsigned long typed_into_ = 0;  // where the last keys went
    // The window that had the focus as the batch began, watched for the focus leaving it; the
    // moves seen so, in every batch.
    unsigned long watched_ = 0;
    std::uint64_t focus_moves_ = 0;
    // A grab may start on a modifier key sent (a held one pressed back: our own shortcut on a
    // modifier, a desktop's menu key). It takes none of those keys, and is the user's as before
    // the batch; the keys sent after it in the batch go to the grabber.
    bool modifiers_sent_ = false;  // the keys just sent were modifier keys alone
    bool grab_started_ = false;    // such keys started a grab
    std::array<int, 256> raw_seen_{};  // the batch's raw key events per code
    // Per modifier key: what the first key of a pair did (a release let go of the keys held, a
    // press put one down unless the user held one), until the opposite key undoes just that; and
    // how many pairs of the same key are open inside it (they change nothing).
    struct PairStart {
        bool release = false;
        std::vector<unsigned char> codes;
        int inner = 0;
    };
    std::map<std::uint16_t, PairStart> pair_starts_;
};

}  // namespace vestral::platform
