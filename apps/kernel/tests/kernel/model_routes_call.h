#pragma once
// One call of the kernel's model routes in process, without a server.
#include <gtest/gtest.h>

#include <string>

#include "router.h"

namespace vestral::kernel::testing {

inline KernelResponse call_model_route(const KernelState& state, std::string method, std::string path, std::string body = {}) {
    KernelRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    auto reply = route_models(state, request);
    EXPECT_TRUE(reply) << request.path;
    return reply ? std::move(*reply) : KernelResponse{};
}

}  // namespace vestral::kernel::testing
