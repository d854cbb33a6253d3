#pragma once
// "plugin:dialog|…": the message, open and save dialogs. Every path the user picks or names
// widens the file scope, which is how the file facility may then reach it; every folder picked
// is also told, with the window that asked, to whoever holds folder picks.
//   message {message, title?, kind?: "info"|"warning"|"error", okButtonLabel?,
//            buttons?: "Ok"|"OkCancel"|"YesNo"|"YesNoCancel"|{ok, cancel?}|{yes, no, cancel?}}
//       -> the pressed button: "Ok", "Cancel", "Yes", "No", or the label of a custom button;
//          dismissing answers as the cancel button would (else "No", else "Ok")
//   open {options?: {title?, filters?: [{name, extensions}], multiple?, directory?, recursive?,
//                    defaultPath?}}
//       -> a path, a list of paths when `multiple`, or null when cancelled
//   save {options?: {title?, filters?, defaultPath?}} -> a path or null
// A pick that holds a path that is not UTF-8 answers kNotUtf8PathText and widens nothing.
// At most kMaxOpenDialogs of them are open at once; one more answers kTooManyDialogsText, so
// a page cannot pile up dialogs, and invokes waiting on them, without end.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/dialog_host.h"
#include "shell/facilities/facility.h"
#include "shell/facilities/file_scope.h"

namespace vestral::platform {

inline constexpr std::size_t kMaxOpenDialogs = 8;
inline constexpr std::string_view kTooManyDialogsText = "too many dialogs are open";
// A chosen path that is not UTF-8 would reach the page as another path; it is refused.
inline constexpr std::string_view kNotUtf8PathText = "Chosen path is not valid UTF-8.";

// Called with the asking window's label and a picked folder, before the page hears of the pick.
using FolderPicked = std::function<void(std::string_view window, const std::filesystem::path& folder)>;

class DialogFacility final : public Facility {
public:
    DialogFacility(DialogHost& host, FileScope& scope, FolderPicked folder_picked)
        : host_(host), scope_(scope), folder_picked_(std::move(folder_picked)) {}
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

private:
    void message(dispatch::Invoke& invoke);
    void file_dialog(dispatch::Invoke& invoke, bool save);

    // Takes a place for a dialog about to be shown; false, after answering, when none is left.
    bool take_place(dispatch::Invoke& invoke);

    DialogHost& host_;
    FileScope& scope_;
    FolderPicked folder_picked_;
    std::atomic<std::size_t> open_{0};
};

}  // namespace vestral::platform
