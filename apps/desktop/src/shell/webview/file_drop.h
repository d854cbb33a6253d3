#pragma once
// Files dragged onto a web view. The page is told when a drag enters, moves over and leaves it.
// The web view asks for the dragged data while the pointer moves and may ask again at the drop,
// so the drop is announced with the file paths of the data seen for that same drag, as soon as
// both the drop and the data are there.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vestral::platform {

// The local paths of the file: URIs of a text/uri-list, in order; other URIs are skipped.
std::vector<std::string> file_paths_from_uris(const char* const* uris);

// The local paths of copied files: a file manager's "copy"/"cut" list (its first line names the
// action) or a text/uri-list (lines starting with '#' are comments).
std::vector<std::string> file_paths_from_copied_text(const std::string& text);

// Whether a key press (a GDK key value and modifier state) is the paste shortcut the page
// answers with the clipboard's files: Ctrl+V, or the Meta or Super key with V, without Shift.
bool is_paste_key(unsigned keyval, unsigned modifiers);

class FileDropTracker {
public:
    // A drag, held while it is tracked so that its address keeps naming it.
    using Drag = std::shared_ptr<void>;
    enum class Hover : unsigned char { Enter, Over };

    // A motion of the drag over the view: Enter first, and again after it left; Over otherwise.
    Hover moved(const Drag& drag);
    // True when the drag had entered: only then is its leaving news.
    bool left();

    // Where a drag began: a drag that began in one of the application's own views carries
    // whatever its page put in it, so it is never a file drop of the user's.
    enum class Source : unsigned char { Outside, Application };

    // Each answers the dropped paths once the drag was dropped and its data has arrived.
    std::optional<std::vector<std::string>> data_received(const Drag& drag, std::vector<std::string> paths,
                                                          Source source = Source::Outside);
    std::optional<std::vector<std::string>> dropped(const Drag& drag);

private:
    void follow(const Drag& drag);
    std::optional<std::vector<std::string>> take_if_complete();

    Drag drag_;
    std::optional<std::vector<std::string>> paths_;
    bool dropped_ = false;
    bool inside_ = false;
};

}  // namespace vestral::platform
