// A granted WAV plays in WebKitGTK from a page of the application's own scheme under the
// application's content-security policy, at the address the front end forms from the media base
// the shell gives its pages; a file never granted does not load. Prints one line per failed
// check and exits 1 when any failed. Needs a display (xvfb-run).
//   media_play_probe
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "manifest/manifest.h"
#include "shell/facilities/media_assets.h"
#include "shell/webview/media_scheme.h"
#include "shell/webview/media_server.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPage[] = "<!doctype html><script src=\"probe.js\"></script>";

// One second of a 440 Hz tone, 16 kHz mono 16-bit PCM.
void write_wav(const fs::path& file) {
    constexpr std::uint32_t rate = 16000;
    constexpr std::uint32_t samples = rate;
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + samples * 2);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out << "data";
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / rate))));
}

struct Probe {
    std::string policy;
    std::string script;
    std::string reply;
};

void respond(WebKitURISchemeRequest* request, const std::string& body, const char* type, const std::string& policy) {
    auto* held = new std::string(body);
    GInputStream* stream = g_memory_input_stream_new_from_data(held->data(), static_cast<gssize>(held->size()), nullptr);
    g_object_set_data_full(G_OBJECT(stream), "probe-bytes", held, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const auto& probe = *static_cast<Probe*>(data);
    const bool script = std::string_view(webkit_uri_scheme_request_get_path(request)) == "/probe.js";
    respond(request, script ? probe.script : kPage, script ? "text/javascript" : "text/html", probe.policy);
}

void on_title(GObject* object, GParamSpec*, gpointer data) {
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    if (title == nullptr || std::string_view(title).substr(0, 5) != "done:") return;
    static_cast<Probe*>(data)->reply = title + 5;
    gtk_main_quit();
}

// Each path plays as the media preview would play it; the page reports per path whether it
// played to the end, the duration it found, and the media error code (0 for none).
std::string probe_script(const std::vector<fs::path>& paths) {
    std::string list = "[";
    for (const fs::path& p : paths) {
        if (list.size() > 1) list += ',';
        vestral::json::append_escaped(list, p.string());
    }
    list += "]";
    return "(async () => { const out = []; for (const path of " + list +
           ") { const audio = new Audio(window.__vestralAssetBase + encodeURIComponent(path));"
           " out.push(await new Promise((done) => { const report = (ended) => done({ ended, duration: audio.duration || 0,"
           " error: audio.error ? audio.error.code : 0 }); audio.onended = () => report(true); audio.onerror = () => report(false);"
           " setTimeout(() => report(false), 10000); audio.play().catch(() => undefined); })); }"
           " document.title = 'done:' + JSON.stringify(out); })();";
}

double number_of(const vestral::json::Value& reply, const char* key) {
    const vestral::json::Value* v = reply.find(key);
    return v != nullptr && v->as_number() ? v->as_number()->to_f64() : -1;
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::printf("no display\n");
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("vestral-media-probe-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path granted = dir / "talk one.wav";
    const fs::path other = dir / "other.wav";
    write_wav(granted);
    write_wav(other);

    vestral::platform::MediaAssets assets;
    assets.allow(granted);
    auto server = vestral::platform::MediaServer::start(assets);
    if (!server) {
        std::printf("media server: %s\n", server.error().c_str());
        return 1;
    }
    Probe probe;
    probe.policy = vestral::manifest::content_security_policy((*server)->origin());
    probe.script = probe_script({granted, other});
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "vestral-app");
    webkit_web_context_register_uri_scheme(web, "vestral-app", &serve_page, &probe, nullptr);
    vestral::platform::register_media_scheme(web, assets);

    // The user's click on Play stands behind play() in the application; here the policy allows it.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    vestral::platform::expose_media_base(manager, **server);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, "user-content-manager", manager, nullptr));
    g_object_unref(policies);
    g_object_unref(manager);
    // A mapped window: WebKit holds back media loads of pages that are not on screen.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &probe);
    webkit_web_view_load_uri(view, "vestral-app://localhost/index.html");
    gtk_main();

    int failed = 0;
    auto replies = vestral::json::parse(probe.reply);
    const auto* list = replies ? replies->as_array() : nullptr;
    if (list == nullptr || list->size() != 2) {
        std::printf("no replies from the page: %s\n", probe.reply.c_str());
        failed = 1;
    } else {
        const auto& played = (*list)[0];
        const vestral::json::Value* ended = played.find("ended");
        if (ended == nullptr || ended->as_bool() == nullptr || !*ended->as_bool()) {
            std::printf("the granted WAV did not play to its end (media error %g)\n", number_of(played, "error"));
            failed = 1;
        }
        if (std::abs(number_of(played, "duration") - 1.0) > 0.05) {
            std::printf("the granted WAV lasts %g s, not 1 s\n", number_of(played, "duration"));
            failed = 1;
        }
        if (number_of((*list)[1], "error") <= 0) {
            std::printf("a file never granted loaded\n");
            failed = 1;
        }
    }
    gtk_widget_destroy(window);
    server->reset();
    fs::remove_all(dir);
    if (failed == 0) std::printf("media playback: 3 checks passed\n");
    return failed == 0 ? 0 : 1;
}
