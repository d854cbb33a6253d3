/*
 * Turns dragged or copied file URIs into local paths and pairs a drag's data with its drop. Data
 * and drop may come in either order: each is recorded for the current drag, and whichever arrives
 * second releases the paths once. Both copied-text formats are reduced to a URI list, so one
 * function does the conversion.
 */
#include "shell/webview/file_drop.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <utility>

namespace vestral::platform {

std::vector<std::string> file_paths_from_uris(const char* const* uris) {
    std::vector<std::string> paths;
    for (; uris != nullptr && *uris != nullptr; ++uris) {
        gchar* path = g_filename_from_uri(*uris, nullptr, nullptr);
        // A URI that is not a local file, such as an http one, converts to null and is skipped
        // without ending the list.
        if (path == nullptr) continue;
        paths.emplace_back(path);
        g_free(path);
    }
    return paths;
}

bool is_paste_key(unsigned keyval, unsigned modifiers) {
    // Caps Lock turns the key value into "V"; with Shift it is not the page's paste.
    return gdk_keyval_to_lower(keyval) == GDK_KEY_v && (modifiers & GDK_SHIFT_MASK) == 0 &&
           (modifiers & (GDK_CONTROL_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0;
}

std::vector<std::string> file_paths_from_copied_text(const std::string& text) {
    std::vector<std::string> uris;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#' && line != "copy" && line != "cut") uris.push_back(std::move(line));
        start = end + 1;
    }
    std::vector<const char*> list;
    // The pointers borrow from uris, which must not change until the call below returns.
    for (const std::string& uri : uris) list.push_back(uri.c_str());
    list.push_back(nullptr);
    return file_paths_from_uris(list.data());
}

void FileDropTracker::follow(const Drag& drag) {
    // Another event of the same drag keeps what was gathered; a new drag drops all of it, so paths
    // never pass from one drag to the next.
    if (drag_ == drag) return;
    drag_ = drag;
    paths_.reset();
    dropped_ = false;
    inside_ = false;
}

std::optional<std::vector<std::string>> FileDropTracker::take_if_complete() {
    if (!dropped_ || !paths_) return std::nullopt;
    auto paths = std::move(paths_);
    // Forgetting the drag means a repeated event for it starts afresh and cannot announce the same
    // paths twice.
    drag_.reset();
    paths_.reset();
    dropped_ = false;
    return paths;
}

FileDropTracker::Hover FileDropTracker::moved(const Drag& drag) {
    follow(drag);
    return std::exchange(inside_, true) ? Hover::Over : Hover::Enter;
}

bool FileDropTracker::left() { return std::exchange(inside_, false); }

std::optional<std::vector<std::string>> FileDropTracker::data_received(const Drag& drag, std::vector<std::string> paths,
                                                                       Source source) {
    follow(drag);
    // Returning before the paths are stored leaves the drop waiting for data, so it is never
    // announced.
    if (source == Source::Application) return std::nullopt;
    paths_ = std::move(paths);
    return take_if_complete();
}

std::optional<std::vector<std::string>> FileDropTracker::dropped(const Drag& drag) {
    follow(drag);
    dropped_ = true;
    return take_if_complete();
}

}  // namespace vestral::platform
