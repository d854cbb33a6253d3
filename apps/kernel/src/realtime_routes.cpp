// /v1/audio/realtime without a WebSocket upgrade: the server hands admitted upgrades to the
// realtime socket before routing, so what reaches the router here is a plain request.
#include "realtime_endpoint.h"
#include "router.h"

namespace vestral::kernel {

std::optional<KernelResponse> route_realtime(const KernelState&, const KernelRequest& request) {
    if (request.path != kRealtimePath) return std::nullopt;
    if (request.method != "GET") return method_not_allowed(request);
    KernelResponse reply = error_response(426, "the realtime endpoint needs a WebSocket upgrade");
    reply.headers.emplace_back("Upgrade", "websocket");
    return reply;
}

}  // namespace vestral::kernel
