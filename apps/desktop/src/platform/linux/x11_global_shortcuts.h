#pragma once
// Global shortcuts on X11: passive key grabs on the root window, on a connection and thread of
// their own. Texts are modifiers (Ctrl, Shift, Alt, Super and their aliases) and one key named
// by its X key symbol ("A", "F5", "space"), joined with "+". A grab another client holds is
// refused. The lock modifiers (Caps Lock, Num Lock) do not matter. A letter or digit that no
// layout of the map types is the key of its place on the US layout. A new keyboard map moves a
// grab to the key that now types its symbol.
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/global_shortcuts.h"

namespace vestral::platform {

class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    X11GlobalShortcuts();
    ~X11GlobalShortcuts() override;
    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    std::expected<void, std::string> parse(std::string_view text) override;
    bool is_registered(std::string_view text) override;
    std::expected<void, std::string> unregister(std::string_view text) override;
    std::expected<void, std::string> register_shortcut(std::string_view text, std::function<void(bool)> handler) override;

    struct Combo {
        unsigned keycode = 0;
        unsigned modifiers = 0;
        auto operator<=>(const Combo&) const = default;
    };
    struct Connection;

private:
    std::expected<Combo, std::string> combo_of(std::string_view text, unsigned long* keysym = nullptr);
    bool connect();
    void run();
    void follow_keymap();

    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    std::thread thread_;
    struct Entry {
        std::string text;
        std::function<void(bool)> handler;
        unsigned long keysym = 0;
        unsigned pressed_code = 0;  // the key whose press was reported, until its release
    };
    std::map<Combo, Entry> grabs_;
};

}  // namespace vestral::platform
