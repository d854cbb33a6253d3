/*
 * Serves granted media over loopback HTTP from a thread of its own. The starting thread creates
 * the server object and waits while the new thread listens, fills in the address and reports
 * through a promise; from then on the main loop on that thread answers requests. A request that
 * passes the method, host and token checks is turned into a slice, whose bytes go out part by
 * part, each written chunk prompting the next. Destruction stops the loop and joins the thread
 * before the shared fields go away.
 */
#include "shell/webview/media_server.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <future>
#include <string_view>

#include <fmt/format.h>

#include "common/random_token.h"
#include "common/thread_name.h"
#include "json/writer.h"

namespace vestral::platform {

namespace {

// How much of a reply is read ahead of the connection: memory stays bounded whatever the file.
constexpr std::uint64_t kStreamedPart = 256 << 10;

// A reply body read from the slice's own file a part at a time, as the connection takes it. The
// file is read, never mapped: one cut short while it is sent reads as zeros instead of faulting.
struct StreamedSlice {
    // A copy of the slice, which shares ownership of the open file, so the file stays readable
    // after the handler has returned.
    AssetSlice slice;
    std::uint64_t sent = 0;

    // Appends one part per call. A slice of 600 KiB goes out as 256, 256 and 88 KiB, and the
    // fourth call finds sent equal to the length and completes the body.
    static void append_next(SoupServerMessage* message, gpointer data) {
        auto* self = static_cast<StreamedSlice*>(data);
        SoupMessageBody* body = soup_server_message_get_response_body(message);
        if (self->sent >= self->slice.length) {
            soup_message_body_complete(body);
            return;
        }
        const std::uint64_t length = std::min(kStreamedPart, self->slice.length - self->sent);
        auto part = read_slice_part(self->slice, self->slice.offset + self->sent, length);
        // The Content-Length has already been announced, so a part that cannot be read is replaced
        // by as many zeros to keep the byte count right.
        const std::string bytes = part ? std::move(*part) : std::string(length, '\0');
        self->sent += length;
        // Copied, because the local string is gone before the connection writes the part.
        soup_message_body_append(body, SOUP_MEMORY_COPY, bytes.data(), bytes.size());
    }
};

}  // namespace

struct MediaServerRun {
    static void answer(SoupServerMessage* message, const MediaServer& server, std::string_view path) {
        const std::string_view method = soup_server_message_get_method(message);
        SoupMessageHeaders* asked = soup_server_message_get_request_headers(message);
        const char* host = soup_message_headers_get_one(asked, "Host");
        const std::string prefix = "/" + server.token_ + "/";
        // A wrong method, host or token gets the same plain 404, and the assets are not asked. The
        // null check must come before the host comparison.
        if ((method != "GET" && method != "HEAD") || host == nullptr || host != server.host_ || !path.starts_with(prefix)) {
            soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
            return;
        }
        const char* range = soup_message_headers_get_one(asked, "Range");
        const AssetSlice slice = server.assets_.slice(path.substr(prefix.size()), range != nullptr ? range : "");
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        if (!slice.content_range.empty()) soup_message_headers_append(headers, "Content-Range", slice.content_range.c_str());
        const int status = slice.status;
        soup_server_message_set_status(message, static_cast<guint>(status), nullptr);
        if (status == 200 || status == 206) {
            soup_message_headers_set_content_type(headers, slice.content_type.c_str(), nullptr);
            soup_message_headers_append(headers, "Accept-Ranges", "bytes");
            soup_message_headers_set_content_length(headers, static_cast<goffset>(slice.length));
            // A HEAD reply carries the same headers as a GET, including the length, but no body is
            // prepared.
            if (method == "HEAD") return;
            SoupMessageBody* body = soup_server_message_get_response_body(message);
            // Without this, libsoup would keep each written chunk in the body, and the whole file
            // would pile up in memory.
            soup_message_body_set_accumulate(body, FALSE);
            auto* streamed = new StreamedSlice{slice};
            // The handler owns the streamed slice: it is deleted when the closure is destroyed, so
            // also when a connection ends halfway.
            g_signal_connect_data(message, "wrote-chunk", G_CALLBACK(&StreamedSlice::append_next), streamed,
                                  [](gpointer data, GClosure*) { delete static_cast<StreamedSlice*>(data); }, GConnectFlags(0));
            // The signal fires only after a chunk has been written, so the first part is appended
            // by hand to set the chain going.
            StreamedSlice::append_next(message, streamed);
        }
    }

    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        answer(message, *static_cast<const MediaServer*>(data), path != nullptr ? path : "");
    }

    // The server's own thread and main context, so that no file read waits on the windows.
    static void run(MediaServer& server, std::promise<std::expected<void, std::string>>& ready) {
        set_current_thread_name("media-server");
        GMainContext* context = g_main_context_new();
        // Must come before the server is created and listens, since libsoup attaches its sources
        // to the thread's default context; otherwise requests would not arrive on the loop run
        // below.
        g_main_context_push_thread_default(context);
        SoupServer* soup = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(soup, nullptr, &handle, &server, nullptr);
        GError* error = nullptr;
        if (soup_server_listen_local(soup, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            GSList* uris = soup_server_get_uris(soup);
            const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            server.host_ = fmt::format("127.0.0.1:{}", port);
            server.origin_ = "http://" + server.host_;
            server.loop_ = g_main_loop_new(context, FALSE);
            // Releases start(), so host_, origin_ and loop_ must all be set by now: the other
            // thread may read them as soon as its wait ends.
            ready.set_value({});
            g_main_loop_run(server.loop_);
        } else {
            // loop_ stays null on this path, which tells the destructor that there is no loop to
            // quit, only a thread to join.
            ready.set_value(std::unexpected(std::string(error->message)));
            g_error_free(error);
        }
        g_object_unref(soup);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

// Blocks until the new thread has either started listening or failed. On failure the unique_ptr
// destroys the half-started server, whose destructor joins the thread.
std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(MediaAssets& assets) {
    auto token = random_token_hex();
    if (!token) return std::unexpected(std::string("no random token for the media server"));
    std::unique_ptr<MediaServer> server(new MediaServer(assets, std::move(*token)));
    std::promise<std::expected<void, std::string>> ready;
    auto started = ready.get_future();
    server->thread_ = std::thread([s = server.get(), &ready] { MediaServerRun::run(*s, ready); });
    if (auto listening = started.get(); !listening) return std::unexpected(listening.error());
    return server;
}

MediaServer::~MediaServer() {
    // Run by the loop itself, so a quit cannot come before the loop runs.
    if (loop_ != nullptr) {
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
    }
    // The thread uses the loop and the other members until run() returns, so it is joined before
    // the loop is released and the members are destroyed.
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void expose_media_base(WebKitUserContentManager* manager, const MediaServer& server) {
    std::string source = "window.__vestralAssetBase = ";
    json::append_escaped(source, server.base());
    source += ";";
    // Only the top frame gets the base address, so a page in an embedded frame does not see the
    // token in it.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace vestral::platform
