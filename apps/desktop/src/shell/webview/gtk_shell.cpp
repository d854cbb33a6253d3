/*
 * Runs the application's windows on GTK and WebKitGTK, one web view in each. Pages are served from
 * embedded assets through a custom scheme; their script messages become invokes, and answers,
 * events and channel data return to them as scripts or message replies. GTK signals carry a
 * pointer to the window's slot, which lives from create until the window is destroyed. Windows and
 * views belong to the GTK thread, so work from other threads is queued there through run_on_main.
 * Start-up must call build first, since it fills in the context, handlers and facilities that the
 * callbacks use, and then run.
 */
#include "shell/webview/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "json/writer.h"
#include "manifest/embedded_assets.h"
#include "platform/linux/ayatana_tray_host.h"
#include "platform/linux/gtk_dialog_host.h"
#include "platform/linux/gtk_overlay_window.h"
#include "platform/linux/gtk_window_controls.h"
#include "platform/linux/gtk_window_menu.h"
#include "platform/linux/x11_focus_ping.h"
#include "platform/linux/xdg_url_opener.h"
#include "platform/window_menu.h"
#include "shell/facilities/shell_facilities.h"
#include "shell/webview/file_drop.h"
#include "shell/webview/media_scheme.h"
#include "shell/webview/media_server.h"
#include "shell/webview/resize_frame.h"
#include "shell/webview/tooltip_reset.h"
#include "shell/webview/page_gate.h"

namespace vestral::platform {

namespace {

constexpr char kScheme[] = "vestral-app";
// Pages load from "{scheme}://localhost/", which makes their origin kAppPageOrigin.
static_assert(kAppPageOrigin == std::string_view("vestral-app://localhost") &&
              kAppPageOrigin.substr(0, sizeof(kScheme) - 1) == kScheme);
// Pages post to window.webkit.messageHandlers under this name. The detail of the
// "script-message-with-reply-received" signal connected in create repeats it, so both must change
// together.
constexpr char kHandler[] = "vestral";

// The JSON string form, quotes included, serves as a JavaScript literal, so text placed in a
// script cannot end its literal early.
std::string js_string(std::string_view s) {
    std::string out;
    json::append_escaped(out, s);
    return out;
}

// The picture becomes the default icon of every window; a PNG that does not decode leaves none.
void set_default_window_icon(std::span<const std::uint8_t> png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    // Closed even when the write failed, because a pixbuf loader has to be closed before its last
    // reference goes; that is why the two results are tested only afterwards.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the picture and GTK takes a reference of its own here, so releasing the
    // loader below does not take the icon away.
    if (icon != nullptr) gtk_window_set_default_icon(icon);
    g_object_unref(loader);
}

class GtkShell;

// What one window needs for its lifetime. Signal handlers hold the slot's address, so it sits on
// the heap and is freed only by on_destroy, or with the shell.
struct WindowSlot {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Built by native_window on the first request and gone with the slot.
    std::unique_ptr<GtkOverlayWindow> native;
    FileDropTracker drops;
    // Counts the documents the view has shown (GTK thread only): a message for an earlier one
    // must not reach the page shown now.
    std::shared_ptr<std::uint64_t> page = std::make_shared<std::uint64_t>(0);
};

// Channel messages go back to the web view that created the channel, on the main thread, while
// it still shows the page that created it: a later page numbers its channels afresh, and would
// take an earlier page's messages (a capture's frames, a body's chunks) for its own.
class ViewChannels : public dispatch::ChannelSink {
public:
    // Built while a script message is handled, so the page count can be read directly. It is
    // copied into made_for_: a sink made at count 3 goes quiet once a reload makes the count 4.
    ViewChannels(WindowShell& shell, const WindowSlot& slot)
        : shell_(shell), view_(slot.view), page_(slot.page), made_for_(*slot.page) {
        g_object_ref(view_);
    }
    ~ViewChannels() override {
        WebKitWebView* view = view_;
        // The last holder may let go on any thread, but dropping what could be a widget's final
        // reference belongs on the GTK thread. The pointer is copied first because this object no
        // longer exists when the task runs.
        shell_.run_on_main([view] { g_object_unref(view); });
    }
    void send_bytes(std::uint32_t id, const dispatch::Bytes& bytes) override {
        // Bytes travel as base64 text inside the script: the bytes 1, 2, 3 on channel 7 become
        // window.__vestralChannel?.(7, {bytes: "AQID"}).
        gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
        post(fmt::format("window.__vestralChannel?.({}, {{bytes: {}}})", id, js_string(b64)));
        g_free(b64);
    }
    void send_json(std::uint32_t id, const std::string& json_text) override {
        post(fmt::format("window.__vestralChannel?.({}, {{json: {}}})", id, js_string(json_text)));
    }
    // Counts messages posted but not yet handed to the view, including those that will be dropped
    // for an ended page, so a producer can see how far it is ahead. It guards no other data, hence
    // the relaxed order.
    std::size_t queued_messages() const override { return queued_->load(std::memory_order_relaxed); }

private:
    void post(std::string script) {
        WebKitWebView* view = view_;
        // The task owns this reference, so the view outlives both the sink and the window until
        // the task has run.
        g_object_ref(view);
        queued_->fetch_add(1, std::memory_order_relaxed);
        // Nothing here captures this: the counter and the page count are shared, so a task may run
        // after the sink and the slot are gone. The page is compared inside the task, not when
        // posting, because a reload may happen in between.
        shell_.run_on_main([view, queued = queued_, page = page_, made_for = made_for_, script = std::move(script)] {
            if (*page == made_for) {
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            }
            // Done whether or not the script ran; skipping it for an ended page would leak the
            // view and leave the queue count too high.
            g_object_unref(view);
            queued->fetch_sub(1, std::memory_order_relaxed);
        });
    }
    WindowShell& shell_;
    WebKitWebView* view_;
    std::shared_ptr<const std::uint64_t> page_;
    std::uint64_t made_for_;
    std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Every operation by label looks the window up afresh and reports a missing one through its return
// value, so callers may name a window that has since closed. No slot pointer should be kept across
// a return to the event loop.
class GtkShell final : public AppShell, public WindowMenu {
public:
    std::expected<void, std::string> build(const manifest::ApplicationContext& context, desktop::App& app,
                                           ShellHandlers handlers) override {
        // Nothing else of GTK may be used before this succeeds; without a display it returns false
        // instead of ending the process.
        if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display for the windows"));
        // Windows without a title of their own are named after the product, not the program file.
        g_set_application_name(context.product_name.c_str());
        set_default_window_icon(context.window_icon_png);
        // Only the addresses are kept, and assets and window settings are read through them later,
        // so the context and the application must outlive the shell.
        context_ = &context;
        app_ = &app;
        handlers_ = std::move(handlers);
        // The dialogs and window controls get a lookup instead of a window, so a closed window
        // yields null and a recreated one is found under its old label.
        auto window_for = [this](std::string_view label) -> GtkWindow* {
            WindowSlot* slot = find(label);
            return slot != nullptr ? GTK_WINDOW(slot->window) : nullptr;
        };
        facilities_ = std::make_unique<ShellFacilities>(
            app, FacilityHosts{make_gtk_dialog_host(window_for), make_xdg_url_opener(), make_gtk_window_controls(window_for)});
        // Both schemes are registered before the first window is created, because create starts
        // loading a page at once. The facilities come earlier still, as the media scheme and the
        // media server use their assets.
        WebKitWebContext* web = webkit_web_context_get_default();
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), kScheme);
        webkit_web_context_register_uri_scheme(web, kScheme, &GtkShell::serve, this, nullptr);
        register_media_scheme(web, facilities_->media_assets());
        // The context's own policy stands unless the media server starts; then it is replaced by
        // one built with that server's origin. A server that fails to start costs only media
        // playback, not the start of the application.
        policy_ = context.content_security_policy;
        if (auto server = MediaServer::start(facilities_->media_assets())) {
            media_server_ = std::move(*server);
            policy_ = manifest::content_security_policy(media_server_->origin());
        } else {
            g_warning("media files cannot play: %s", server.error().c_str());
        }
        for (const manifest::WindowConfig& w : context.windows) {
            // Windows not marked for creation are left out here, but recreate_window can still
            // build them later from the same settings.
            if (w.create) create(w);
        }
        return {};
    }

    int run() override {
        // High priority puts setup ahead of the tasks run_on_main has queued at default priority,
        // even those queued earlier. It can only run once gtk_main below is turning the loop.
        g_idle_add_full(G_PRIORITY_HIGH, &GtkShell::run_setup, this, nullptr);
        set_own_event_loop_running(true);
        gtk_main();
        // No window answers from here on, while the kernel stops and running tasks finish: none
        // stays on screen frozen, and typing still running asks none of them whether it read its keys.
        set_own_event_loop_running(false);
        // Hiding does not destroy, so no slot is erased while the map is being walked.
        for (auto& [_, slot] : slots_) gtk_widget_hide(slot->window);
        // The loop that would have sent the hide requests to the display has ended, so they are
        // pushed out here, before the exit handler spends any time.
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
        if (handlers_.run_event) handlers_.run_event(RunEvent::Exit);
        return exit_status_;
    }

    bool has_window(std::string_view label) override { return find(label) != nullptr; }
    bool show_window(std::string_view label) override { return with(label, [](WindowSlot& s) { gtk_widget_show_all(s.window); }); }
    bool hide_window(std::string_view label) override { return with(label, [](WindowSlot& s) { gtk_widget_hide(s.window); }); }
    bool unminimize_window(std::string_view label) override {
        return with(label, [](WindowSlot& s) { gtk_window_deiconify(GTK_WINDOW(s.window)); });
    }
    bool focus_window(std::string_view label) override {
        return with(label, [](WindowSlot& s) { gtk_window_present(GTK_WINDOW(s.window)); });
    }
    bool recreate_window(std::string_view label) override {
        // An existing window counts as success and is left as it is, without being shown. A label
        // the manifest does not know, or a call before build, answers false.
        if (find(label) != nullptr) return true;
        const manifest::WindowConfig* w = context_ != nullptr ? manifest::find_window(*context_, label) : nullptr;
        if (w == nullptr) return false;
        create(*w);
        return true;
    }

    // Capture workers, the shortcut listener and download tasks emit from their own threads;
    // WebKit and the window list are the GTK thread's alone, so such an event is delivered there.
    void emit_to(std::string_view label, std::string_view event, const std::string& payload) override {
        if (std::this_thread::get_id() != gtk_thread_) {
            // The views and the payload are copied into the task, since the caller's strings may
            // be gone when it runs. The second call finds itself on the GTK thread and goes
            // straight on.
            run_on_main([this, label = std::string(label), event = std::string(event), payload] { emit_to(label, event, payload); });
            return;
        }
        std::string script = event_script(event, payload);
        for (auto& [_, slot] : slots_) {
            if (slot->label == label) evaluate(*slot, script);
        }
    }
    void emit_all(std::string_view event, const std::string& payload) override {
        if (std::this_thread::get_id() != gtk_thread_) {
            run_on_main([this, event = std::string(event), payload] { emit_all(event, payload); });
            return;
        }
        std::string script = event_script(event, payload);
        for (auto& [_, slot] : slots_) evaluate(*slot, script);
    }

    // Script messages, and so the commands that ask for this, arrive on the GTK thread.
    std::vector<std::string> clipboard_files() override {
        // A clipboard one of our own windows holds was filled by a page, which may copy any file
        // URIs it likes; only another program's file list is the user's.
        if (gdk_selection_owner_get(GDK_SELECTION_CLIPBOARD) != nullptr) return {};
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        for (const char* target : {"x-special/gnome-copied-files", "text/uri-list"}) {
            // Waiting for the clipboard's owner turns the main loop, so other events and queued
            // tasks can run before this returns; no slot pointer may be held across it. A target
            // the owner does not offer gives null.
            GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
            if (data == nullptr) continue;
            const guchar* bytes = gtk_selection_data_get_data(data);
            gint length = gtk_selection_data_get_length(data);
            std::string text = bytes != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)) : "";
            gtk_selection_data_free(data);
            auto paths = file_paths_from_copied_text(text);
            // The first target with a usable path wins; a list that holds no local files falls
            // through to the next target.
            if (!paths.empty()) return paths;
        }
        return {};
    }

    bool run_on_main(std::function<void()> task) override {
        // The task moves to the heap because the idle source outlives this call. GLib runs the
        // destroy function when the source goes, whether or not the task ran, so it is freed
        // exactly once.
        auto* heap = new std::function<void()>(std::move(task));
        // Adding an idle source is allowed from any thread. A call from the GTK thread is queued
        // as well, not run in place, so tasks of this priority keep the order in which they were
        // posted.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        return true;
    }

    std::unique_ptr<TrayHost> make_tray_host() override {
        return std::make_unique<AyatanaTrayHost>(default_tray_icon_dir());
    }

    OverlayWindow* native_window(std::string_view label) override {
        WindowSlot* slot = find(label);
        if (slot == nullptr) return nullptr;
        if (!slot->native) slot->native = std::make_unique<GtkOverlayWindow>(GTK_WINDOW(slot->window));
        // The slot keeps ownership: the pointer is good only until the window is destroyed.
        return slot->native.get();
    }

    WindowMenu* window_menu() override { return this; }
    ShellFacilities* facilities() override { return facilities_.get(); }
    std::expected<void, std::string> show_window_menu(std::string_view label) override {
        WindowSlot* slot = find(label);
        if (slot == nullptr) return std::unexpected(std::string(kNoWindowMenu));
        return show_gtk_window_menu(GTK_WINDOW(slot->window));
    }

    bool set_window_background(std::string_view label, std::uint32_t rgb) override {
        return with(label, [rgb](WindowSlot& s) {
            // The colour is 0xRRGGBB: 0x336699 splits into 51, 102 and 153, giving 0.2, 0.4 and
            // 0.6, fully opaque. Window and view both get it, so no other colour shows where the
            // page has not painted.
            const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_widget_override_background_color(s.window, GTK_STATE_FLAG_NORMAL, &colour);
            G_GNUC_END_IGNORE_DEPRECATIONS
            webkit_web_view_set_background_color(s.view, &colour);
        });
    }

    std::optional<bool> window_theme_dark(std::string_view label) override {
        WindowSlot* slot = find(label);
        if (slot == nullptr) return std::nullopt;
        GtkSettings* settings = gtk_widget_get_settings(slot->window);
        if (settings == nullptr) return std::nullopt;
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
        // Either sign is enough: the application preference, or a theme name such as
        // "Adwaita-dark".
        const bool dark_theme = theme != nullptr && g_str_has_suffix(theme, "-dark");
        g_free(theme);
        return prefer_dark || dark_theme;
    }

    void request_exit(int status) override {
        exit_status_ = status;
        // The handler hears of the exit while the windows are still up and the loop still counts
        // as running; run sends the second event, Exit, after the loop has ended.
        if (handlers_.run_event) handlers_.run_event(RunEvent::ExitRequested);
        gtk_main_quit();
    }

private:
    static std::string event_script(std::string_view event, const std::string& payload) {
        // The payload goes in as a string literal for the page to parse, not as an object. The
        // "?." makes the call do nothing on a page that has not defined the function yet.
        return fmt::format("window.__vestralEvent?.({}, {})", js_string(event), js_string(payload));
    }
    static void evaluate(WindowSlot& slot, const std::string& script) {
        webkit_web_view_evaluate_javascript(slot.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    WindowSlot* find(std::string_view label) {
        for (auto& [_, slot] : slots_) {
            if (slot->label == label) return slot.get();
        }
        return nullptr;
    }
    // Shared shape of the simple window operations: the result tells only whether the label was
    // found, not whether the window manager honoured the request.
    template <class F>
    bool with(std::string_view label, F f) {
        WindowSlot* slot = find(label);
        if (slot == nullptr) return false;
        f(*slot);
        return true;
    }

    // Builds the window, connects its signals, starts the page and files the slot. It does not
    // look for an existing window of that label; recreate_window makes that check before calling.
    void create(const manifest::WindowConfig& w) {
        auto slot = std::make_unique<WindowSlot>();
        slot->shell = this;
        slot->label = w.label;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
        // A minimum applies only when both sides are given; one alone is ignored.
        if (w.min_width && w.min_height) gtk_widget_set_size_request(window, *w.min_width, *w.min_height);
        if (!w.resizable) fix_window_size(GTK_WINDOW(window), w.width, w.height);
        gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(window), w.always_on_top);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), w.focus);
        if (w.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(window);
            // See-through windows need a visual with an alpha channel, chosen before the window is
            // realized. On a screen without one the window keeps its ordinary visual.
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
        }

        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, nullptr);
        if (media_server_) expose_media_base(manager, *media_server_);
        g_signal_connect(manager, "script-message-with-reply-received::vestral", G_CALLBACK(&GtkShell::on_message), slot.get());
        slot->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
        // The view holds its own reference to the manager, so the one from its creation is given
        // up.
        g_object_unref(manager);
        if (w.transparent) {
            // The view paints an opaque background by default, which would cover the window's
            // transparency.
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(slot->view, &clear);
        }
        // A window without the system's frame still needs edges to resize by.
        if (w.resizable && !w.decorations) {
            gtk_container_add(GTK_CONTAINER(window), with_resize_frame(GTK_WIDGET(slot->view)));
        } else {
            gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(slot->view));
        }
        // Before the web view's own handlers, which still run: the page sees the drop too.
        g_signal_connect(slot->view, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), slot.get());
        g_signal_connect(slot->view, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), slot.get());
        g_signal_connect(slot->view, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), slot.get());
        g_signal_connect(slot->view, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), slot.get());
        g_signal_connect(slot->view, "key-press-event", G_CALLBACK(&GtkShell::on_key_press), slot.get());
        end_tooltips_on_click(GTK_WIDGET(slot->view));
        g_signal_connect(slot->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
        g_signal_connect(slot->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), slot.get());
        g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), slot.get());
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), slot.get());
        slot->window = window;
        std::string url = fmt::format("{}/{}", kAppPageOrigin, w.url);
        webkit_web_view_load_uri(slot->view, url.c_str());
        gtk_widget_show(GTK_WIDGET(slot->view));
        if (w.visible) gtk_widget_show_all(window);
        WindowSlot* key = slot.get();
        // Keyed by its own address, so on_destroy can erase the entry with nothing but the pointer
        // its signal carries. Moving the owner does not move the slot, and the pointers given to
        // the signals stay valid.
        slots_.emplace(key, std::move(slot));
    }

    static gboolean run_setup(gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        if (shell->handlers_.setup) shell->handlers_.setup();
        // Removing the source after its first run is what makes setup run once.
        return G_SOURCE_REMOVE;
    }

    static void serve(WebKitURISchemeRequest* request, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        const manifest::EmbeddedAssets& assets = *shell->context_->assets;
        // The policy is read per request, so pages get the value build settled on, including the
        // media server's origin.
        auto served = manifest::serve_asset(assets, webkit_uri_scheme_request_get_path(request), shell->policy_);
        if (!served) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* bytes = new std::string(std::move(served->bytes));
        // The stream reads the string in place and its own free function does nothing. The string
        // is tied to the stream object below, so it lives as long as WebKit holds the stream and
        // is deleted with it.
        GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                                   [](gpointer) {});
        g_object_set_data_full(G_OBJECT(stream), "vestral-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
        webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (served->content_security_policy) {
            soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
        }
        // The response takes ownership of the headers, which is why they are not released here
        // like the response and the stream.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        auto* slot = static_cast<WindowSlot*>(data);
        GtkShell* shell = slot->shell;
        std::string message;
        // Anything but a string is routed as an empty message, so the sender is still dealt with
        // in one place.
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            message = text;
            g_free(text);
        }
        // The command may answer long after this handler has returned, so the reply and the script
        // context are kept alive until then.
        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        // May be called from a worker thread, so it only builds text and leaves the script objects
        // to the queued task. The result is nested as a string: a successful null is sent as
        // {"ok":true,"body":"null"}. One call gives up both references taken above, so it must not
        // be run twice.
        auto answer = [shell, reply, js](dispatch::Answer a) {
            json::Writer w;
            w.begin_object();
            w.key("ok");
            w.boolean(a.ok);
            w.key("body");
            w.string(a.json);
            w.end_object();
            shell->run_on_main([reply, js, text = w.take()] {
                JSCValue* result = jsc_value_new_string(js, text.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        };
        dispatch::Invoke inv;
        inv.window_label = slot->label;
        inv.app = shell->app_;
        // Each message gets a sink of its own, bound to the document shown now; channels opened by
        // this command fall silent when that document ends.
        inv.channels = std::make_shared<ViewChannels>(*shell, *slot);
        inv.responder = dispatch::Responder(answer);
        // Asked of the view rather than taken from the message, so a page cannot state its own
        // address. It is null before anything has loaded and then counts as an empty one.
        const gchar* page = webkit_web_view_get_uri(slot->view);
        route_page_message(message, std::move(inv), page != nullptr ? page : "", *shell->facilities_, shell->handlers_.invoke);
        // Tells WebKit that the message is handled and the reply will come, possibly later.
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
        // The two remaining kinds, navigation and new window, both carry a navigation decision,
        // which the cast below relies on. FALSE leaves a decision to WebKit's default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const PageRequest request =
            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? PageRequest::NewWindow : PageRequest::Navigation;
        if (page_request_allowed(request, uri != nullptr ? uri : "")) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A new document in the view (a reload, the context menu's Reload among them) ends the
    // page before it, and so does the window's end.
    static void end_page(WindowSlot& slot) {
        // Raised first, so channel messages already queued for the old page no longer match when
        // their turn comes.
        ++*slot.page;
        slot.shell->facilities_->page_ended(slot.label);
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Commit is the moment the new document replaces the old one. A load that has merely
        // started may still fail and leave the old page in place, whose channels must go on
        // working. The first load counts too, taking the count from 0 to 1.
        if (event == WEBKIT_LOAD_COMMITTED) end_page(*static_cast<WindowSlot*>(data));
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* slot = static_cast<WindowSlot*>(data);
        WindowEvent event{WindowEvent::Kind::CloseRequested, slot->label, {}, false};
        if (slot->shell->handlers_.window_event) slot->shell->handlers_.window_event(event);
        // The handler changes the event through its reference. TRUE keeps the window; FALSE lets
        // GTK destroy it, which leads to on_destroy. Without a handler the window closes.
        return event.prevent_close ? TRUE : FALSE;
    }

    static FileDropTracker::Drag held_drag(GdkDragContext* context) {
        // Each call makes a separate shared pointer, yet two for the same context compare equal,
        // since the comparison is by address. The reference held keeps that address from being
        // reused for a later drag.
        return FileDropTracker::Drag(g_object_ref(context), g_object_unref);
    }
    static void file_drop(WindowSlot& slot, std::optional<std::vector<std::string>> paths) {
        // Covers a drag still waiting for its other half as well as a list without any local file,
        // such as a dragged web link.
        if (!paths || paths->empty()) return;
        window_event(slot, {WindowEvent::Kind::FileDrop, slot.label, std::move(*paths), false});
    }
    static void window_event(WindowSlot& slot, WindowEvent event) {
        if (slot.shell->handlers_.window_event) slot.shell->handlers_.window_event(event);
    }
    // Only drags that carry files are the page's news; text dragged inside the page is not.
    static bool carries_files(GdkDragContext* context) {
        const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
        for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
            if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
        }
        return false;
    }
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer user) {
        auto* slot = static_cast<WindowSlot*>(user);
        if (!carries_files(context)) return FALSE;
        const bool entered = slot->drops.moved(held_drag(context)) == FileDropTracker::Hover::Enter;
        WindowEvent event{entered ? WindowEvent::Kind::DragEnter : WindowEvent::Kind::DragOver, slot->label, {}, false};
        event.position = {static_cast<double>(x), static_cast<double>(y)};
        window_event(*slot, std::move(event));
        return FALSE;  // the web view still answers the motion
    }
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
        auto* slot = static_cast<WindowSlot*>(user);
        // Leave signals also arrive for drags without files, which never entered the tracker;
        // those are not passed on.
        if (slot->drops.left()) window_event(*slot, {WindowEvent::Kind::DragLeave, slot->label, {}, false});
    }
    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer user) {
        gchar** uris = gtk_selection_data_get_uris(data);
        if (uris == nullptr) return;  // not a list of URIs
        auto* slot = static_cast<WindowSlot*>(user);
        std::vector<std::string> paths = file_paths_from_uris(uris);
        g_strfreev(uris);
        // A page can start a drag of its own with any file URIs in it and drop it on a view.
        const auto source = gtk_drag_get_source_widget(context) != nullptr ? FileDropTracker::Source::Application
                                                                           : FileDropTracker::Source::Outside;
        // Data often arrives while the pointer still hovers. It is then only stored, and the
        // handler hears of the files at the drop.
        file_drop(*slot, slot->drops.data_received(held_drag(context), std::move(paths), source));
    }
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
        auto* slot = static_cast<WindowSlot*>(user);
        file_drop(*slot, slot->drops.dropped(held_drag(context)));
        // The drop is not claimed, so the web view's own handler still runs and finishes the drag.
        return FALSE;
    }

    // A page's own key events never come through here: only the user's paste is told.
    static gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer user) {
        auto* slot = static_cast<WindowSlot*>(user);
        if (is_paste_key(key->keyval, key->state)) window_event(*slot, {WindowEvent::Kind::PastePressed, slot->label, {}, false});
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* slot = static_cast<WindowSlot*>(data);
        // Must come before the erase, which frees the slot; nothing may touch it afterwards. Tasks
        // still queued for the view stay valid through their own references and find the page
        // count changed.
        end_page(*slot);
        slot->shell->slots_.erase(slot);
    }

    const manifest::ApplicationContext* context_ = nullptr;
    desktop::App* app_ = nullptr;
    ShellHandlers handlers_;
    std::unique_ptr<ShellFacilities> facilities_;
    std::unique_ptr<MediaServer> media_server_;  // after the facilities: it stops before their assets go
    std::string policy_;
    std::map<WindowSlot*, std::unique_ptr<WindowSlot>> slots_;
    int exit_status_ = 0;
    std::thread::id gtk_thread_ = std::this_thread::get_id();  // the shell is made on the thread that runs its loop
};

}  // namespace

std::unique_ptr<AppShell> make_gtk_shell() { return std::make_unique<GtkShell>(); }

}  // namespace vestral::platform
