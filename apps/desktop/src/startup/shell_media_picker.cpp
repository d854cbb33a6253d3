/*
 * Turns an asynchronous open-file dialog into a blocking call: a pick lists a shared wait, posts
 * the dialog to the event-loop thread and sleeps until that wait is settled. The dialog's
 * callback, a failed post and the end of the run all settle it the same way, so whichever comes
 * first decides the answer. The picker's mutex guards the list and the ended flag, each wait's own
 * mutex guards its answer, and the two are never held together.
 */
#include "startup/shell_media_picker.h"

#include <condition_variable>
#include <optional>

#include "platform/window_shell.h"
#include "shell/facilities/shell_facilities.h"

namespace vestral::desktop {

using media_grants::PickerAnswer;

struct ShellMediaPicker::Wait {
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<PickerAnswer> answer;

    // The first answer counts.
    void settle(PickerAnswer a) {
        {
            std::lock_guard lock(mutex);
            if (answer) return;
            answer = std::move(a);
        }
        settled.notify_all();
    }
    PickerAnswer take() {
        std::unique_lock lock(mutex);
        // The predicate also covers an answer settled before this wait began, as after a failed
        // post.
        settled.wait(lock, [this] { return answer.has_value(); });
        return *answer;
    }
};

namespace {

const PickerAnswer kNoAnswer{PickerAnswer::Kind::NoAnswer, {}};

// The dialog picks one file: no path is a cancelled dialog, and a path the dialog host did not
// give as an absolute file-system path is no native path.
PickerAnswer answer_for(const std::vector<std::string>& paths) {
    if (paths.empty()) return {PickerAnswer::Kind::Cancelled, {}};
    // Only the first path counts: "/music/a.ogg" is Picked, "a.ogg" is NotNativePath.
    std::filesystem::path path(paths.front());
    if (!path.is_absolute()) return {PickerAnswer::Kind::NotNativePath, {}};
    return {PickerAnswer::Kind::Picked, std::move(path)};
}

}  // namespace

PickerAnswer ShellMediaPicker::pick(const media_grants::PickerText& text, const std::vector<std::string>& extensions) {
    auto wait = std::make_shared<Wait>();
    {
        std::lock_guard lock(mutex_);
        // Checked and listed under one lock, so `end` either sees this wait or makes the pick
        // return here.
        if (ended_ || waiting_.size() >= kMaxWaitingPicks) return kNoAnswer;
        waiting_.push_back(wait);
    }
    platform::FileDialogRequest request;
    request.mode = platform::FileDialogRequest::Mode::Open;
    request.title = text.title;
    request.filters = {{text.filter_name, extensions}};
    platform::WindowShell& shell = shell_;
    const bool posted = shell.run_on_main([&shell, wait, request = std::move(request)]() mutable {
        platform::ShellFacilities* facilities = shell.facilities();
        if (facilities == nullptr) return wait->settle(kNoAnswer);
        facilities->dialogs().show_file_dialog(std::move(request),
                                               [wait](std::vector<std::string> paths) { wait->settle(answer_for(paths)); });
    });
    // Without this, a pick whose dialog was never posted would sleep until `end`.
    if (!posted) wait->settle(kNoAnswer);
    PickerAnswer answer = wait->take();
    std::lock_guard lock(mutex_);
    std::erase(waiting_, wait);
    return answer;
}

void ShellMediaPicker::end() {
    std::vector<std::shared_ptr<Wait>> waiting;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        waiting = waiting_;
    }
    for (const auto& wait : waiting) wait->settle(kNoAnswer);
}

void ShellMediaPicker::reopen() {
    std::lock_guard lock(mutex_);
    // Picks that `end` already settled keep their empty answer; only later ones can show a dialog
    // again.
    ended_ = false;
}

}  // namespace vestral::desktop
