#pragma once
// The desktop clipboard for pasting dictated text: read what it holds, hold a text of ours, and
// put earlier content back only while the clipboard still holds that text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vestral::platform {

// Every form the clipboard offered, as its owner gave them.
struct ClipboardContent {
    struct Form {
        std::string target;  // the form's name (a MIME type or an X selection target)
        std::string type;    // the type of the data the owner answered with
        int format = 8;      // 8, 16 or 32-bit items
        std::string bytes;
        bool operator==(const Form&) const = default;
    };
    std::vector<Form> forms;
    bool operator==(const ClipboardContent&) const = default;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Nothing when the clipboard is empty or cannot be read.
    virtual std::optional<ClipboardContent> read() = 0;
    // Holds `text` as the clipboard's content; the number identifies this hold.
    virtual std::expected<std::uint64_t, std::string> set_text(const std::string& text) = 0;
    // Whether the clipboard still holds what hold `id` put there (nobody copied since).
    virtual bool holds(std::uint64_t id) = 0;
    // Waits at most `limit` for an application to have taken the text of hold `id` (its answer
    // is with the display before anything sent after); false when none did or the hold ended.
    virtual bool wait_taken(std::uint64_t id, std::chrono::milliseconds limit) = 0;
    // Gives the clipboard `content` again; false when that failed.
    virtual bool set_content(const ClipboardContent& content) = 0;
};

// Where there is no display: nothing to read, nothing can be held.
class NoClipboard final : public Clipboard {
public:
    std::optional<ClipboardContent> read() override { return std::nullopt; }
    std::expected<std::uint64_t, std::string> set_text(const std::string&) override {
        return std::unexpected(std::string("no clipboard: the session has no X display"));
    }
    bool holds(std::uint64_t) override { return false; }
    bool wait_taken(std::uint64_t, std::chrono::milliseconds) override { return false; }
    bool set_content(const ClipboardContent&) override { return false; }
};

}  // namespace vestral::platform
