#pragma once
// Dialogs answered by a script instead of a user, for tests and the test bridge. Each answer is
// a list of texts: for a message dialog the label of the button to press (an empty list
// dismisses it), for a file dialog the chosen paths (an empty list cancels it). A dialog shown
// before its answer is queued waits for it. Event-loop thread only.
#include <deque>
#include <string>
#include <vector>

#include "platform/dialog_host.h"

namespace vestral::platform {

class ScriptedDialogHost final : public DialogHost {
public:
    struct Shown {
        std::string kind;  // "message", "open", "open-folder", "save"
        std::string window;
        std::string title;
        std::string text;  // the message, or the default path
        std::vector<std::string> choices;  // buttons, or filter extensions
    };

    void show_message(MessageDialogRequest request, std::function<void(std::optional<std::size_t>)> done) override;
    void show_file_dialog(FileDialogRequest request, std::function<void(std::vector<std::string>)> done) override;

    void answer(std::vector<std::string> answer);
    const std::vector<Shown>& shown() const { return shown_; }
    std::size_t waiting() const { return waiting_.size(); }

private:
    using Settle = std::function<void(std::vector<std::string>)>;
    void settle_or_wait(Settle settle);

    std::vector<Shown> shown_;
    std::deque<std::vector<std::string>> answers_;
    std::deque<Settle> waiting_;
};

}  // namespace vestral::platform
