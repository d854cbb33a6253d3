/*
 * Decides whether a request path is one the pages may call, by comparing it with a fixed table of
 * paths that match exactly, below themselves or both. A path that does not start with a slash is
 * refused before has_dot_segment, which strips one leading character per segment and counts on it
 * being that slash.
 */
#include "shell/facilities/kernel_routes.h"

#include <array>

namespace vestral::platform {

namespace {

enum class Reach : unsigned char { Exact, Below, ExactAndBelow };

struct Route {
    std::string_view path;
    Reach reach = Reach::Exact;
};

// A transcription itself is uploaded by the application; the pages only poll and steer it.
constexpr std::array<Route, 9> kPageRoutes = {{
    {"/health"},
    {"/v1/devices"},
    {"/v1/config"},
    {"/v1/capabilities"},
    {"/v1/models", Reach::Below},
    {"/v1/audio/transcriptions", Reach::Below},
    {"/v1/history", Reach::ExactAndBelow},
    {"/v1/voice-id/persons", Reach::ExactAndBelow},
    {"/v1/voice-id/samples", Reach::Below},
}};

bool has_dot_segment(std::string_view path) {
    while (!path.empty()) {
        path.remove_prefix(1);  // the '/'
        const std::string_view segment = path.substr(0, path.find('/'));
        if (segment == "." || segment == "..") return true;
        path.remove_prefix(segment.size());
    }
    return false;
}

}  // namespace

bool is_page_kernel_route(std::string_view path) {
    if (!path.starts_with('/') || has_dot_segment(path)) return false;
    for (const Route& r : kPageRoutes) {
        // The slash test keeps "/v1/modelsx" from passing as below "/v1/models", and the size test
        // demands something after the slash, so "/v1/models/" fails too.
        const bool below = path.size() > r.path.size() + 1 && path.starts_with(r.path) && path[r.path.size()] == '/';
        if ((path == r.path && r.reach != Reach::Below) || (below && r.reach != Reach::Exact)) return true;
    }
    return false;
}

}  // namespace vestral::platform
