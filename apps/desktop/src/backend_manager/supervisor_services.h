#pragma once
// What kernel supervision asks of backend management, filled into the host: the activated
// provider's vendor, turning the optional selector off, clearing a provider that failed to
// start, and the start-up selection load.
#include "backend_manager/kernel_status.h"
#include "sidecar/sidecar_host.h"

namespace vestral::backend_manager {

// The services read `host` itself when called and the selection load takes `manager`'s lock, so
// both must outlive them (the managed states do).
void install_backend_services(sidecar::SidecarHost& host, KernelManagerState& manager);

void clear_failed_provider_selection(const sidecar::SidecarHost& host, const std::string& provider);

}  // namespace vestral::backend_manager
