#pragma once
// The CPU contract digest of this build's own backend bundle, written by a build step once the
// libraries are built. Programs built without that step (and tools that write bundles) see the
// empty text, which no bundle matches.
#include <string_view>

namespace vestral::backend {

std::string_view build_cpu_contract_sha256();

}  // namespace vestral::backend
