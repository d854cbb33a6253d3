#pragma once
// The CLIPBOARD selection on X11, on a connection, window and thread of its own: reading every
// form another owner offers, holding our text, and serving whatever we hold to the
// applications that paste it; at the end, a clipboard manager is given what we hold.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clipboard.h"

namespace vestral::platform {

class X11Clipboard final : public Clipboard {
public:
    // Nothing when there is no display.
    static std::unique_ptr<X11Clipboard> open();
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::optional<ClipboardContent> read() override;
    std::expected<std::uint64_t, std::string> set_text(const std::string& text) override;
    bool holds(std::uint64_t id) override;
    bool wait_taken(std::uint64_t id, std::chrono::milliseconds limit) override;
    bool set_content(const ClipboardContent& content) override;

    struct State;

private:
    explicit X11Clipboard(std::unique_ptr<State> state);
    void run();
    void hand_over();

    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace vestral::platform
