// The server-mode operator's pairing lists. Client pairing (requests and credential issue) is
// not served yet, so both lists are empty and no request or credential id exists.
#include "router.h"

namespace vestral::kernel {

std::optional<KernelResponse> route_pairing(const KernelState& state, const KernelRequest& request) {
    constexpr std::string_view kRequests = "/v1/pairing/requests";
    constexpr std::string_view kCredentials = "/v1/pairing/credentials";
    const std::string& path = request.path;
    if (!state.options.tls) return std::nullopt;
    if (path == kRequests || path == kCredentials) {
        return request.method == "GET" ? json_response(200, "[]") : method_not_allowed(request);
    }
    if (path.starts_with(std::string(kRequests) + "/")) return error_response(404, "pairing request was not found");
    if (path.starts_with(std::string(kCredentials) + "/")) return error_response(404, "paired device was not found");
    return std::nullopt;
}

}  // namespace vestral::kernel
