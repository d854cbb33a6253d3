/*
 * Turns a page's arguments into a dialog request, takes one of a limited number of places, and
 * gives the dialog host a callback that answers the page later. The responder moves into that
 * callback, so refusals have to come before the move. The callback first gives the place back,
 * then maps the outcome to JSON; for file dialogs it also widens the file scope before the page
 * learns the paths. The callbacks capture the facility itself, so it must outlive the dialogs
 * still open.
 */
#include "shell/facilities/dialog_facility.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "json/writer.h"

namespace vestral::platform {

constexpr auto json_variants(MessageKind) {
    return std::array<json::Variant<MessageKind>, 3>{
        {{"info", MessageKind::Info}, {"warning", MessageKind::Warning}, {"error", MessageKind::Error}}};
}

namespace {

struct FilterArg {
    std::string name;
    std::vector<std::string> extensions;
    static constexpr auto json_record = json::record("DialogFilter", json::lenient, json::field("name", &FilterArg::name),
                                                     json::field("extensions", &FilterArg::extensions));
};

// One record serves both open and save; a save does not use `multiple`, `directory` or
// `recursive`.
struct FileDialogOptions {
    std::optional<std::string> title;
    std::vector<FilterArg> filters;
    bool multiple = false;
    bool directory = false;
    bool recursive = false;
    std::optional<std::string> default_path;
    static constexpr auto json_record = json::record(
        "DialogOptions", json::lenient, json::field("title", &FileDialogOptions::title),
        json::field("filters", &FileDialogOptions::filters, json::defaulted()),
        json::field("multiple", &FileDialogOptions::multiple, json::defaulted()),
        json::field("directory", &FileDialogOptions::directory, json::defaulted()),
        json::field("recursive", &FileDialogOptions::recursive, json::defaulted()),
        json::field("defaultPath", &FileDialogOptions::default_path));
};

// What a button shows and what pressing it answers.
struct Button {
    std::string label;
    // May differ from the label: with okButtonLabel "Save" the button shows "Save" yet answers
    // "Ok". Custom buttons answer with their own label.
    std::string result;
};

struct ButtonSet {
    std::vector<Button> buttons;
    // An index into `buttons`, so the set must not be empty; button_set never returns an empty
    // one.
    std::size_t dismiss = 0;  // the button that dismissing stands for
};

// The fixed sets, or the custom labels; nothing when `spec` is none of the known forms.
std::optional<ButtonSet> button_set(const json::Value* spec, const std::optional<std::string>& ok_label) {
    // The label override reaches only the sets built from `ok`; the Yes/No sets and the custom
    // labels ignore it.
    const Button ok{ok_label.value_or("OK"), "Ok"};
    if (spec == nullptr || spec->is_null()) return ButtonSet{{ok}, 0};
    if (const std::string* name = spec->as_string()) {
        if (*name == "Ok") return ButtonSet{{ok}, 0};
        if (*name == "OkCancel") return ButtonSet{{ok, {"Cancel", "Cancel"}}, 1};
        if (*name == "YesNo") return ButtonSet{{{"Yes", "Yes"}, {"No", "No"}}, 1};
        if (*name == "YesNoCancel") return ButtonSet{{{"Yes", "Yes"}, {"No", "No"}, {"Cancel", "Cancel"}}, 2};
        return std::nullopt;
    }
    const json::Value::Object* custom = spec->as_object();
    if (custom == nullptr) return std::nullopt;
    auto label = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* v = spec->find(key);
        if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
        return *v->as_string();
    };
    ButtonSet set;
    // Buttons follow this order and not that of the page's object, so a cancel button, when given,
    // comes last.
    for (std::string_view key : {"ok", "yes", "no", "cancel"}) {
        if (auto text = label(key)) set.buttons.push_back({*text, *text});
    }
    // Each known key with a string value adds one button, so a differing count reveals an unknown
    // key or a value that is no string: {"ok": "Go", "x": "?"} makes 1 button from 2 entries and
    // is refused.
    if (set.buttons.empty() || set.buttons.size() != custom->size()) return std::nullopt;
    // For {"yes": "Keep", "no": "Drop"} this is 1, so dismissing answers "Drop".
    set.dismiss = set.buttons.size() - 1;
    return set;
}

}  // namespace

void DialogFacility::handle(std::string_view command, manifest::UrlScope, dispatch::Invoke& inv) {
    if (command == "message") return message(inv);
    if (command == "open") return file_dialog(inv, false);
    if (command == "save") return file_dialog(inv, true);
    reject_text(inv, dispatch::command_not_found_text(inv.command));
}

bool DialogFacility::take_place(dispatch::Invoke& inv) {
    // fetch_add returns the count before this dialog: with 7 open it returns 7 and passes, with 8
    // it returns 8 and the increment is undone. Counting before comparing keeps two threads from
    // both taking the last place. After true, the count must be lowered once, which the dialog
    // callbacks do.
    if (open_.fetch_add(1) < kMaxOpenDialogs) return true;
    open_.fetch_sub(1);
    reject_text(inv, kTooManyDialogsText);
    return false;
}

void DialogFacility::message(dispatch::Invoke& inv) {
    auto text = take_arg<std::string>(inv, "message");
    if (!text) return;
    // Two optionals are nested here: the outer is empty when take_arg has already answered the
    // invoke, the inner when the page gave no title.
    auto title = take_arg<std::optional<std::string>>(inv, "title");
    if (!title) return;
    auto kind = take_arg<std::optional<MessageKind>>(inv, "kind");
    if (!kind) return;
    auto ok_label = take_arg<std::optional<std::string>>(inv, "okButtonLabel");
    if (!ok_label) return;
    const json::Value* args = std::get_if<json::Value>(&inv.payload);
    auto set = button_set(args ? args->find("buttons") : nullptr, *ok_label);
    if (!set) return reject_text(inv, "unknown dialog buttons");

    MessageDialogRequest request{inv.window_label.value_or(""), std::move(*text), std::move(*title),
                                 kind->value_or(MessageKind::Info), {}};
    // Labels keep the order of the set, so the index the host reports leads back to the right
    // result.
    for (const Button& b : set->buttons) request.buttons.push_back(b.label);
    // The last step that may refuse, since it answers through inv.responder, which the next line
    // moves away.
    if (!take_place(inv)) return;
    auto responder = std::make_shared<dispatch::Responder>(std::move(inv.responder));
    host_.show_message(std::move(request), [this, responder, set = std::move(*set)](std::optional<std::size_t> pressed) {
        open_.fetch_sub(1);
        // No press, or an index past the end, counts as dismissing: with Yes and No, both nullopt
        // and 5 select index 1, "No".
        std::size_t index = pressed && *pressed < set.buttons.size() ? *pressed : set.dismiss;
        responder->resolve_json(json::write(json::Value(set.buttons[index].result)));
    });
}

void DialogFacility::file_dialog(dispatch::Invoke& inv, bool save) {
    auto options = take_arg<std::optional<FileDialogOptions>>(inv, "options");
    if (!options) return;
    FileDialogOptions o = options->value_or(FileDialogOptions{});
    FileDialogRequest request;
    request.parent_label = inv.window_label.value_or("");
    // Saving takes precedence, so a `directory` flag sent with a save has no effect.
    request.mode = save ? FileDialogRequest::Mode::Save
                        : (o.directory ? FileDialogRequest::Mode::OpenFolder : FileDialogRequest::Mode::Open);
    request.title = o.title;
    for (FilterArg& f : o.filters) request.filters.push_back({std::move(f.name), std::move(f.extensions)});
    request.multiple = !save && o.multiple;
    request.default_path = o.default_path;

    if (!take_place(inv)) return;
    auto responder = std::make_shared<dispatch::Responder>(std::move(inv.responder));
    // These values are taken before `request` is moved into the host call; the callback cannot
    // read them from it afterwards.
    const bool list = request.multiple;
    const bool directory = request.mode == FileDialogRequest::Mode::OpenFolder;
    const bool recursive = o.recursive;
    std::string window = request.parent_label;
    host_.show_file_dialog(std::move(request), [this, responder, list, directory, recursive,
                                                window = std::move(window)](std::vector<std::string> paths) {
        open_.fetch_sub(1);
        // A separate pass ahead of the loop that widens the scope: checking inside that loop would
        // already have admitted the paths before the bad one.
        if (!std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return is_valid_utf8(p); })) {
            return responder->reject_json(dispatch::json_string_text(kNotUtf8PathText));
        }
        for (const std::string& p : paths) {
            if (directory) {
                // The folder is in scope before folder_picked_ hears of it, so the receiver can
                // rely on that.
                scope_.allow_directory(p, recursive);
                folder_picked_(window, p);
            } else {
                scope_.allow_file(p);
            }
        }
        json::Writer w;
        // An empty pick passes the UTF-8 check and ends here as null, even when `multiple` was
        // asked for, never as an empty array.
        if (paths.empty()) {
            w.null();
        } else if (list) {
            w.begin_array();
            for (const std::string& p : paths) w.string(p);
            w.end_array();
        } else {
            w.string(paths.front());
        }
        responder->resolve_json(w.take());
    });
}

}  // namespace vestral::platform
