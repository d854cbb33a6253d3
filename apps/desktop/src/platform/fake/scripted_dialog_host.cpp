/*
 * Pairs dialogs with answers in the order each arrives. Whichever side comes first is queued, so
 * at most one of `answers_` and `waiting_` holds anything. The callback runs inside the call that
 * completes the pair: the show call when an answer was ready, `answer` otherwise.
 */
#include "platform/fake/scripted_dialog_host.h"

#include <algorithm>

namespace vestral::platform {

void ScriptedDialogHost::show_message(MessageDialogRequest request, std::function<void(std::optional<std::size_t>)> done) {
    shown_.push_back({"message", request.parent_label, request.title.value_or(""), request.message, request.buttons});
    settle_or_wait([buttons = request.buttons, done = std::move(done)](std::vector<std::string> answer) {
        std::optional<std::size_t> pressed;
        if (!answer.empty()) {
            auto it = std::find(buttons.begin(), buttons.end(), answer.front());
            // With buttons {"Yes", "No"}, the answer {"No"} gives index 1; a label matching no
            // button gives nothing, as a dismissal does.
            if (it != buttons.end()) pressed = static_cast<std::size_t>(it - buttons.begin());
        }
        done(pressed);
    });
}

void ScriptedDialogHost::show_file_dialog(FileDialogRequest request, std::function<void(std::vector<std::string>)> done) {
    static constexpr const char* kKinds[] = {"open", "open-folder", "save"};
    // The mode's value indexes kKinds, so its order must follow the enum.
    Shown shown{kKinds[static_cast<int>(request.mode)], request.parent_label, request.title.value_or(""),
                request.default_path.value_or(""), {}};
    for (const FileFilter& f : request.filters) shown.choices.insert(shown.choices.end(), f.extensions.begin(), f.extensions.end());
    shown_.push_back(std::move(shown));
    settle_or_wait(std::move(done));
}

void ScriptedDialogHost::answer(std::vector<std::string> answer) {
    if (waiting_.empty()) {
        answers_.push_back(std::move(answer));
        return;
    }
    Settle settle = std::move(waiting_.front());
    // Removed before the call, because the callback may show another dialog or give another answer
    // and must find the queue up to date.
    waiting_.pop_front();
    settle(std::move(answer));
}

void ScriptedDialogHost::settle_or_wait(Settle settle) {
    if (answers_.empty()) {
        waiting_.push_back(std::move(settle));
        return;
    }
    std::vector<std::string> answer = std::move(answers_.front());
    answers_.pop_front();
    settle(std::move(answer));
}

}  // namespace vestral::platform
