// /v1/runtime/runs: the log of finished runs, read and cleared by the operator.
#include "router.h"

namespace vestral::kernel {

std::optional<KernelResponse> route_runtime(const KernelState& state, const KernelRequest& request) {
    if (request.path != "/v1/runtime/runs") return std::nullopt;
    if (request.method == "GET") return json_response(200, state.runs->json());
    if (request.method == "DELETE") {
        state.runs->clear();
        return json_response(200, state.runs->json());
    }
    return method_not_allowed(request);
}

}  // namespace vestral::kernel
