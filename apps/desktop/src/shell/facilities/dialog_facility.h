#pragma once
// "plugin:dialog|…": the message, open and save dialogs. Every path the user picks or names
// widens the file scope, which is how the file facility may then reach it.
//   message {message, title?, kind?: "info"|"warning"|"error", okButtonLabel?,
//            buttons?: "Ok"|"OkCancel"|"YesNo"|"YesNoCancel"|{ok, cancel?}|{yes, no, cancel?}}
//       -> the pressed button: "Ok", "Cancel", "Yes", "No", or the label of a custom button;
//          dismissing answers as the cancel button would (else "No", else "Ok")
//   open {options?: {title?, filters?: [{name, extensions}], multiple?, directory?, recursive?,
//                    defaultPath?}}
//       -> a path, a list of paths when `multiple`, or null when cancelled
//   save {options?: {title?, filters?, defaultPath?}} -> a path or null
#include <memory>

#include "platform/dialog_host.h"
#include "shell/facilities/facility.h"
#include "shell/facilities/file_scope.h"

namespace vestral::platform {

class DialogFacility final : public Facility {
public:
    DialogFacility(DialogHost& host, FileScope& scope) : host_(host), scope_(scope) {}
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

private:
    void message(dispatch::Invoke& invoke);
    void file_dialog(dispatch::Invoke& invoke, bool save);

    DialogHost& host_;
    FileScope& scope_;
};

}  // namespace vestral::platform
