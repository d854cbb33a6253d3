#include "platform/linux/xdg_scheme_handler.h"

#include "common/file_io.h"
#include "common/text.h"
#include "platform/linux/xdg_desktop_entry.h"

namespace vestral::platform {

namespace {

// Marks the entries this program wrote: only those are replaced.
constexpr std::string_view kOwnEntryLine = "X-Vestral-Link-Handler=true\n";
constexpr std::string_view kDefaultsGroup = "[Default Applications]";
constexpr std::uint64_t kMaxListBytes = 1 << 20;

std::string mime_type_of(const SchemeHandler& handler) { return "x-scheme-handler/" + handler.scheme; }

// The file's bytes; empty when there is none.
std::expected<std::string, std::string> read_if_present(const std::filesystem::path& path) {
    auto text = read_file(path, kMaxListBytes);
    if (text) return std::move(*text);
    if (text.error().is_not_found()) return std::string();
    return std::unexpected(path.string() + ": " + text.error().to_string());
}

// A list reached through a link (a dotfiles folder, say) is written where the link points.
std::filesystem::path followed(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    std::filesystem::path target = std::filesystem::canonical(path, ec);
    return ec ? path : target;
}

}  // namespace

std::string scheme_handler_entry_text(const SchemeHandler& handler) {
    return desktop_entry_text({.name = handler.display_name,
                               .command = {handler.executable.string()},
                               .field_code = "%u",
                               .extra_lines = "NoDisplay=true\nMimeType=" + mime_type_of(handler) + ";\n" +
                                              std::string(kOwnEntryLine)});
}

DefaultHandlerEdit with_default_handler(std::string_view list, std::string_view mime_type, std::string_view entry_id) {
    const std::string line = std::string(mime_type) + "=" + std::string(entry_id) + ";\n";
    std::size_t insert_at = std::string_view::npos;
    bool in_group = false;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find('\n', at), list.size());
        const std::size_t next = end == list.size() ? end : end + 1;
        const std::string text = trim_ascii(list.substr(at, end - at));
        if (text.starts_with('[')) {
            in_group = text == kDefaultsGroup;
            if (in_group && insert_at == std::string_view::npos) insert_at = next;
        } else if (in_group) {
            const std::size_t eq = text.find('=');
            if (eq != std::string::npos && trim_ascii(std::string_view(text).substr(0, eq)) == mime_type) {
                const std::string_view value = std::string_view(text).substr(eq + 1);
                const std::string first = trim_ascii(value.substr(0, value.find(';')));
                if (first == entry_id) return {};
                if (!first.empty()) return {.other_handler = first};
                return {.text = std::string(list.substr(0, at)) + line + std::string(list.substr(next))};
            }
        }
        at = next;
    }
    std::string edited(list);
    if (!edited.empty() && !edited.ends_with('\n')) edited += '\n';
    if (insert_at == std::string_view::npos) {
        if (!edited.empty()) edited += '\n';
        return {.text = edited + std::string(kDefaultsGroup) + "\n" + line};
    }
    // A group header on the last line had no line break of its own.
    return {.text = edited.insert(insert_at == list.size() ? edited.size() : insert_at, line)};
}

std::expected<std::vector<std::string>, std::string> register_scheme_handler(const SchemeHandler& handler) {
    auto data = xdg_data_home();
    auto config = xdg_config_home();
    if (!data || !config) return std::unexpected(std::string("set HOME, or XDG_DATA_HOME and XDG_CONFIG_HOME"));
    const std::filesystem::path entry = *data / "applications" / handler.entry_id;
    const std::string text = scheme_handler_entry_text(handler);
    auto present = read_if_present(entry);
    if (!present) return std::unexpected(present.error());
    if (!present->empty() && present->find(kOwnEntryLine) == std::string::npos) {
        return std::vector<std::string>{entry.string() + " is another application's entry; it stays as it is"};
    }
    if (*present != text) {
        if (auto written = write_desktop_entry(entry, text); !written) return std::unexpected(entry.string() + ": " + written.error());
    }
    const std::filesystem::path list_path = followed(*config / "mimeapps.list");
    auto list = read_if_present(list_path);
    if (!list) return std::unexpected(list.error());
    DefaultHandlerEdit edit = with_default_handler(*list, mime_type_of(handler), handler.entry_id);
    if (edit.other_handler) {
        return std::vector<std::string>{"the default handler of " + mime_type_of(handler) + " stays " + *edit.other_handler +
                                        ", as the user set it"};
    }
    if (edit.text) {
        if (auto written = write_desktop_entry(list_path, *edit.text); !written) {
            return std::unexpected(list_path.string() + ": " + written.error());
        }
    }
    return std::vector<std::string>{};
}

}  // namespace vestral::platform
