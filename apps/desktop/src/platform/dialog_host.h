#pragma once
// Native dialogs as the dialog facility asks for them. A host shows one dialog per call and
// reports the user's answer once, on the event-loop thread; it never waits for the answer.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vestral::platform {

enum class MessageKind : unsigned char { Info, Warning, Error };

struct MessageDialogRequest {
    std::string parent_label;  // the calling window
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
    std::vector<std::string> buttons;  // labels, left to right
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
    enum class Mode : unsigned char { Open, OpenFolder, Save };
    std::string parent_label;
    Mode mode = Mode::Open;
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    bool multiple = false;
    std::optional<std::string> default_path;
};

// The title a file dialog shows: the caller's, else one naming what it asks for (an untitled
// dialog would be named after the program's file).
inline std::string file_dialog_title(const FileDialogRequest& request) {
    if (request.title) return *request.title;
    switch (request.mode) {
        case FileDialogRequest::Mode::Open: break;
        case FileDialogRequest::Mode::OpenFolder: return "Select Folder";
        case FileDialogRequest::Mode::Save: return "Save File";
    }
    return request.multiple ? "Open Files" : "Open File";
}

class DialogHost {
public:
    virtual ~DialogHost() = default;
    // The index of the pressed button, or nothing when the dialog was dismissed.
    virtual void show_message(MessageDialogRequest request, std::function<void(std::optional<std::size_t>)> done) = 0;
    // The chosen paths; empty when the dialog was cancelled.
    virtual void show_file_dialog(FileDialogRequest request, std::function<void(std::vector<std::string>)> done) = 0;
};

}  // namespace vestral::platform
