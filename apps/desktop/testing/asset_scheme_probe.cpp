// The web views' "asset" scheme in WebKitGTK: a page fetches a granted file whole and by byte
// ranges, a file that was never granted, and the granted file again once its grant has ended.
// Prints one line per failed check and exits 1 when any failed. Needs a display (xvfb-run).
//   asset_scheme_probe
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "shell/facilities/media_assets.h"
#include "shell/webview/media_scheme.h"

namespace {

namespace fs = std::filesystem;
using vestral::json::Value;

// One request and what must come back. An empty content_range means the reply has no such header,
// since the page reports a missing header as "".
struct Case {
    const char* name;
    const char* range;  // "" for none
    int status;
    const char* content_range;
    std::string body;
};

// Shared by fetch_all, which clears and reads `reply`, and on_title, which fills it. It must live
// as long as the view can send title signals.
struct Probe {
    WebKitWebView* view = nullptr;
    std::string reply;
};

void on_title(GObject* object, GParamSpec*, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    // The title can also change or be null for reasons other than a finished script, so only the
    // "done:" prefix, five characters, ends the wait.
    if (title == nullptr || std::string_view(title).substr(0, 5) != "done:") return;
    probe->reply = title + 5;
    gtk_main_quit();
}

// fetch_all puts the result straight into the script as a string literal and adds no quotes
// itself, so it relies on append_escaped for them.
std::string js_string(std::string_view text) {
    std::string out;
    vestral::json::append_escaped(out, text);
    return out;
}

// Each request as {path, range}; the page answers with {status, range, accept, body} for each.
std::vector<Value> fetch_all(Probe& probe, const std::vector<std::pair<std::string, std::string>>& requests) {
    std::string list = "[";
    for (const auto& [path, range] : requests) {
        if (list.size() > 1) list += ',';
        list += "{\"path\":" + js_string(path) + ",\"range\":" + js_string(range) + "}";
    }
    list += "]";
    // The page asks for one file after another, so replies come in request order.
    // encodeURIComponent also escapes slashes: "/tmp/talk one.wav" is sent as the single segment
    // "%2Ftmp%2Ftalk%20one.wav". A fetch that throws becomes status 0 with the exception text in
    // `range`, which check() then prints.
    const std::string page = "<script>(async () => { const out = []; for (const r of " + list +
                             ") { try { const reply = await fetch('asset://localhost/' + encodeURIComponent(r.path),"
                             " r.range ? { headers: { Range: r.range } } : {}); out.push({ status: reply.status,"
                             " range: reply.headers.get('Content-Range') ?? '', accept: reply.headers.get('Accept-Ranges') ?? '',"
                             " body: await reply.text() }); } catch (e) { out.push({ status: 0, range: String(e), accept: '', body: '' }); } }"
                             " document.title = 'done:' + JSON.stringify(out); })();</script>";
    // Cleared so that the answer of an earlier call cannot be taken for this one.
    probe.reply.clear();
    webkit_web_view_load_html(probe.view, page.c_str(), "asset://localhost/");
    // Loading only begins above; this loop runs it and returns when on_title has stored the reply
    // and quit.
    gtk_main();
    auto parsed = vestral::json::parse(probe.reply);
    if (!parsed || !parsed->as_array()) return {};
    return *parsed->as_array();
}

std::string text_of(const Value& reply, const char* key) {
    const Value* v = reply.find(key);
    return v != nullptr && v->as_string() ? *v->as_string() : std::string();
}

// -1 stands for a missing or non-numeric status and differs from 0, which the page uses for a
// failed fetch.
int status_of(const Value& reply) {
    const Value* v = reply.find("status");
    return v != nullptr && v->as_number() ? static_cast<int>(v->as_number()->to_f64()) : -1;
}

// Prints a line for each mismatch but returns at most 1, so the sum in main counts failed cases,
// not failed comparisons.
int check(const Case& c, const Value* reply) {
    if (reply == nullptr) {
        std::printf("%s: no reply\n", c.name);
        return 1;
    }
    int failed = 0;
    if (status_of(*reply) != c.status) {
        std::printf("%s: status %d, expected %d\n", c.name, status_of(*reply), c.status);
        failed = 1;
    }
    if (text_of(*reply, "range") != c.content_range) {
        std::printf("%s: Content-Range \"%s\", expected \"%s\"\n", c.name, text_of(*reply, "range").c_str(), c.content_range);
        failed = 1;
    }
    if (text_of(*reply, "body") != c.body) {
        std::printf("%s: a body of %zu bytes unlike the expected %zu\n", c.name, text_of(*reply, "body").size(), c.body.size());
        failed = 1;
    }
    // Accept-Ranges is required only of replies that carry file content, not of the 404 and 416
    // cases.
    const bool served = c.status == 200 || c.status == 206;
    if (served && text_of(*reply, "accept") != "bytes") {
        std::printf("%s: no Accept-Ranges: bytes\n", c.name);
        failed = 1;
    }
    return failed;
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::printf("no display\n");
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("vestral-asset-probe-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string content;
    // Small enough that every reply fits the page title the results come back in.
    for (int i = 0; i < 10; ++i) content += "0123456789";
    const fs::path granted = dir / "talk one.wav";
    const fs::path other = dir / "other.wav";
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the page asks for them.
    for (const fs::path& p : {granted, other}) std::ofstream(p, std::ios::binary) << content;

    vestral::platform::MediaAssets assets;
    assets.allow(granted);
    // Registered on the default context before the view is made, as webkit_web_view_new uses that
    // context.
    vestral::platform::register_media_scheme(webkit_web_context_get_default(), assets);

    Probe probe;
    GtkWidget* window = gtk_offscreen_window_new();
    probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
    gtk_widget_show_all(window);
    g_signal_connect(probe.view, "notify::title", G_CALLBACK(on_title), &probe);

    // The content is 100 bytes, offsets 0 to 99, and both ends of a range count: "bytes=20-39" is
    // 20 bytes and "bytes=-5" is 95 to 99. "bytes=100-" starts one past the last byte, so it gets
    // 416 and only the total size.
    const std::vector<Case> cases = {
        {"whole file", "", 200, "", content},
        {"a range", "bytes=20-39", 206, "bytes 20-39/100", content.substr(20, 20)},
        {"an open range", "bytes=90-", 206, "bytes 90-99/100", content.substr(90)},
        {"a suffix", "bytes=-5", 206, "bytes 95-99/100", content.substr(95)},
        {"a range past the end", "bytes=100-", 416, "bytes */100", ""},
        {"a file never granted", "", 404, "", ""},
    };
    std::vector<std::pair<std::string, std::string>> requests;
    // The expected status picks the file: a 404 case asks for the one without a grant. That file
    // exists with the same content, so its 404 cannot come from a missing file.
    for (const Case& c : cases) requests.emplace_back(c.status == 404 ? other.string() : granted.string(), c.range);
    const std::vector<Value> first = fetch_all(probe, requests);

    // The file stays on disk and was served in the first round; only the grant changes before it
    // is asked for again.
    assets.forbid(granted);
    const Case revoked{"the granted file after its grant ended", "bytes=0-9", 404, "", ""};
    const std::vector<Value> second = fetch_all(probe, {{granted.string(), revoked.range}});

    int failed = 0;
    // If the page returned fewer replies than cases, the rest are checked against null and
    // reported as having no reply.
    for (std::size_t i = 0; i < cases.size(); ++i) failed += check(cases[i], i < first.size() ? &first[i] : nullptr);
    failed += check(revoked, second.empty() ? nullptr : &second[0]);
    gtk_widget_destroy(window);
    fs::remove_all(dir);
    if (failed == 0) std::printf("asset scheme: %zu checks passed\n", cases.size() + 1);
    return failed == 0 ? 0 : 1;
}
