#include "platform/linux/gtk_dialog_host.h"

#include <cctype>
#include <filesystem>

namespace vestral::platform {

namespace {

template <class Done>
struct Pending {
    Done done;
};

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::Info: break;
        case MessageKind::Warning: return GTK_MESSAGE_WARNING;
        case MessageKind::Error: return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

// GTK's patterns are case-sensitive; both spellings of each extension are offered.
void add_filter(GtkFileChooser* chooser, const FileFilter& f) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
        std::string lower = "*." + ext;
        std::string upper = lower;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        gtk_file_filter_add_pattern(filter, lower.c_str());
        if (upper != lower) gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
}

void set_default_path(GtkFileChooser* chooser, const std::string& text, bool save) {
    std::filesystem::path path(text);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (path.has_parent_path() && path.is_absolute()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (save) {
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (path.is_absolute()) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

class GtkDialogHost final : public DialogHost {
public:
    explicit GtkDialogHost(std::function<GtkWindow*(std::string_view)> window_for) : window_for_(std::move(window_for)) {}

    void show_message(MessageDialogRequest request, std::function<void(std::optional<std::size_t>)> done) override {
        GtkWidget* dialog = gtk_message_dialog_new(window_for_(request.parent_label), GTK_DIALOG_MODAL,
                                                   message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.message.c_str());
        if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
        for (std::size_t i = 0; i < request.buttons.size(); ++i) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<gint>(i));
        }
        using P = Pending<std::function<void(std::optional<std::size_t>)>>;
        auto* pending = new P{std::move(done)};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             std::unique_ptr<P> p(static_cast<P*>(data));
                             gtk_widget_destroy(GTK_WIDGET(d));
                             p->done(response >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(response)) : std::nullopt);
                         }),
                         pending);
        gtk_widget_show(dialog);
    }

    void show_file_dialog(FileDialogRequest request, std::function<void(std::vector<std::string>)> done) override {
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
        if (request.mode == FileDialogRequest::Mode::OpenFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        if (request.mode == FileDialogRequest::Mode::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
        const bool save = request.mode == FileDialogRequest::Mode::Save;
        GtkFileChooserNative* native = gtk_file_chooser_native_new(file_dialog_title(request).c_str(),
                                                                   window_for_(request.parent_label), action,
                                                                   save ? "_Save" : "_Open", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_select_multiple(chooser, request.multiple);
        // The page names the default path and title: the user, not the page, agrees to replace a
        // file that is there (a startup script offered as "the export").
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
        for (const FileFilter& f : request.filters) add_filter(chooser, f);
        if (request.default_path) set_default_path(chooser, *request.default_path, save);
        using P = Pending<std::function<void(std::vector<std::string>)>>;
        auto* pending = new P{std::move(done)};
        g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             std::unique_ptr<P> p(static_cast<P*>(data));
                             std::vector<std::string> paths;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 for (GSList* n = names; n != nullptr; n = n->next) {
                                     paths.emplace_back(static_cast<char*>(n->data));
                                 }
                                 g_slist_free_full(names, g_free);
                             }
                             g_object_unref(d);
                             p->done(std::move(paths));
                         }),
                         pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    }

private:
    std::function<GtkWindow*(std::string_view)> window_for_;
};

}  // namespace

std::unique_ptr<DialogHost> make_gtk_dialog_host(std::function<GtkWindow*(std::string_view)> window_for) {
    return std::make_unique<GtkDialogHost>(std::move(window_for));
}

}  // namespace vestral::platform
