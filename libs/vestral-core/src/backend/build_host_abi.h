#pragma once
// This build's own host ABI: the values its build step derived from the ggml sources and headers
// and the compile flags. Backend libraries, bundle manifests and catalog entries meant for this
// host carry the same fingerprint.
#include "backend/backend_host_abi.h"

namespace vestral::backend {

// A fresh record on every call; callers may change their copy freely.
BackendHostAbi build_host_abi_identity();

}  // namespace vestral::backend
