#include "startup/deep_links.h"

#include <algorithm>

#include "common/running_program.h"
#include "common/text.h"
#include "desktop_log/desktop_log.h"
#include "dictation/second_launch.h"
#include "dispatch/app.h"
#include "json/reader.h"
#include "json/writer.h"
#include "manifest/manifest.h"
#include "manifest/url_parts.h"
#include "platform/linux/xdg_scheme_handler.h"
#include "platform/window_shell.h"
#include "shell/facilities/deep_link_events.h"
#include "shell/facilities/deep_link_facility.h"
#include "startup/main_window_state.h"

namespace vestral::desktop {

std::vector<std::string> install_link_model_ids(const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    for (const std::string& text : texts) {
        auto url = parse_absolute_url(text);
        if (!url || url->scheme != "vestral" || !equals_ignore_ascii_case(url->host, "install")) continue;
        for (auto& [name, value] : form_pairs(url->query)) {
            if (ids.size() == kMaxInstallModels) return ids;
            if (name == "model" && !value.empty() && value.size() <= kMaxInstallModelIdBytes) ids.push_back(std::move(value));
        }
    }
    return ids;
}

void deliver_deep_links(App& app, const std::vector<std::string>& model_ids) {
    if (model_ids.empty()) return;
    platform::WindowShell& shell = app.shell();
    if (main_window_shown(app) && shell.has_window("main")) platform::bring_forward(shell, "main");
    DeepLinkBuffer& buffer = app.states().get<DeepLinkBuffer>();
    {
        std::lock_guard lock(buffer.mutex);
        if (!buffer.drained) {
            const std::size_t room = kMaxInstallModels - std::min(kMaxInstallModels, buffer.pending.size());
            buffer.pending.insert(buffer.pending.end(), model_ids.begin(),
                                  model_ids.begin() + static_cast<std::ptrdiff_t>(std::min(room, model_ids.size())));
            return;
        }
    }
    json::Writer w;
    w.begin_array();
    for (const std::string& id : model_ids) w.string(id);
    w.end_array();
    shell.emit_all(kDeepLinkInstallEvent, w.str());
}

void on_second_instance(App& app, const std::vector<std::string>& arguments) {
    desktop_log::append_desktop_log_line("dictation: second launch attempt blocked by single-instance", true);
    platform::WindowShell& shell = app.shell();
    if (shell.has_window("main")) {
        platform::bring_forward(shell, "main");
    } else {
        dictation::rebuild_main_window_after_second_launch(shell);
    }
    // The links go through the deep-link facility as links opened while running do: its
    // listeners make them the shell's current link, then deliver them, once.
    std::vector<std::string> urls = platform::deep_link_urls(arguments);
    if (!urls.empty()) app.states().get<DeepLinkFacility>().open_urls(urls);
}

void on_deep_link_urls(App& app, std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed) return;
    const json::Value::Array* items = parsed->as_array();
    if (items == nullptr) return;
    std::vector<std::string> urls;
    for (const json::Value& item : *items) {
        const std::string* text = item.as_string();
        if (text == nullptr || !parse_absolute_url(*text)) return;
        urls.push_back(*text);
    }
    deliver_deep_links(app, install_link_model_ids(urls));
}

void register_deep_link_handler() {
    constexpr std::string_view kFailed = "startup: the vestral: link handler is not registered: ";
    auto executable = running_program_path();
    if (!executable) {
        desktop_log::append_desktop_log_line(std::string(kFailed) + executable.error().to_string(), true);
        return;
    }
    auto kept = platform::register_scheme_handler({.scheme = std::string(platform::kDeepLinkScheme),
                                                   .entry_id = std::string(manifest::kAppIdentifier) + "-handler.desktop",
                                                   .display_name = "Vestral",
                                                   .executable = *executable});
    if (!kept) {
        desktop_log::append_desktop_log_line(std::string(kFailed) + kept.error(), true);
        return;
    }
    for (const std::string& note : *kept) desktop_log::append_desktop_log_line("startup: vestral: links: " + note, true);
}

}  // namespace vestral::desktop
