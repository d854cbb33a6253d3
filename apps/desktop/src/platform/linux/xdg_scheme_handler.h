#pragma once
// Links of a URL scheme that the desktop opens start this program with the link as its argument:
// a desktop entry {data home}/applications/{entry id} handling "x-scheme-handler/{scheme}",
// made the default handler of that type in {config home}/mimeapps.list. An entry of that name
// that this program did not write, and a default the user set to another program, stay.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::platform {

struct SchemeHandler {
    std::string scheme;
    std::string entry_id;  // the entry's file name, "{name}.desktop"
    std::string display_name;
    std::filesystem::path executable;
};

std::string scheme_handler_entry_text(const SchemeHandler& handler);

struct DefaultHandlerEdit {
    std::optional<std::string> text;           // the new list; nothing when it needs no change
    std::optional<std::string> other_handler;  // the first handler of a default that stays
};

// `list` (a mimeapps.list) with `entry_id` the default for `mime_type`, unless another
// handler is the default already.
DefaultHandlerEdit with_default_handler(std::string_view list, std::string_view mime_type, std::string_view entry_id);

// Writes what is missing or out of date; returns what stayed as another program or the user
// left it, one sentence each, or why a file could not be read or written.
std::expected<std::vector<std::string>, std::string> register_scheme_handler(const SchemeHandler& handler);

}  // namespace vestral::platform
