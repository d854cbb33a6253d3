/*
 * Answers the web views' requests for granted media. Registration hands WebKit a raw pointer to
 * the MediaAssets, and each request then asks it for a slice, whose status decides where the body
 * comes from: the open file for a whole reply, a buffer in memory for a range, an empty stream for
 * a refusal. These ways meet in one response whose status, length and headers depend on whether a
 * body was really obtained.
 */
#include "shell/webview/media_scheme.h"

#include <gio/gunixinputstream.h>

#include <memory>

#include <string>
#include <string_view>

namespace vestral::platform {

namespace {

void serve_media(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const MediaAssets*>(data);
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = asked != nullptr ? soup_message_headers_get_one(asked, "Range") : nullptr;
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with('/')) path.remove_prefix(1);
    const AssetSlice slice = assets.slice(path, range != nullptr ? range : "");
    GInputStream* stream = nullptr;
    if (slice.status == 200) {
        // The whole file is streamed from disk rather than held in memory, from the file the
        // slice checked, which the stream holds (and which counts as open) while it lives; a
        // file cut short meanwhile ends the stream early.
        stream = g_unix_input_stream_new(slice.file->get(), FALSE);
        // The FALSE above keeps the stream from closing the descriptor, so that is left to the
        // last shared owner of the UniqueFd; this heap copy is one such owner and goes with the
        // stream.
        g_object_set_data_full(G_OBJECT(stream), "vestral-file", new std::shared_ptr<const UniqueFd>(slice.file),
                               [](gpointer p) { delete static_cast<std::shared_ptr<const UniqueFd>*>(p); });
    } else if (slice.status == 206) {
        if (auto bytes = read_slice(slice)) {
            // The memory stream neither copies these bytes nor frees them, so the string is tied
            // to the stream's lifetime below.
            auto* held = new std::string(std::move(*bytes));
            stream = g_memory_input_stream_new_from_data(held->data(), static_cast<gssize>(held->size()), nullptr);
            g_object_set_data_full(G_OBJECT(stream), "vestral-bytes", held, [](gpointer p) { delete static_cast<std::string*>(p); });
        }
    }
    const bool body = stream != nullptr;
    // A 206 whose read failed has no stream and turns into a 404, while a 416 or 503 passes
    // through unchanged with an empty body.
    const int status = (slice.status == 200 || slice.status == 206) && !body ? 404 : slice.status;
    if (!body) stream = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body ? static_cast<gint64>(slice.length) : 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (body) {
        webkit_uri_scheme_response_set_content_type(response, slice.content_type.c_str());
        soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    }
    if (!slice.content_range.empty()) soup_message_headers_append(headers, "Content-Range", slice.content_range.c_str());
    // The response takes over the headers, so only the response and the stream are released at the
    // end.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_media_scheme(WebKitWebContext* web, MediaAssets& assets) {
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), kMediaScheme);
    webkit_web_context_register_uri_scheme(web, kMediaScheme, &serve_media, &assets, nullptr);
}

}  // namespace vestral::platform
