#pragma once
// What kernel supervision asks of backend management, filled into the host: the activated
// provider's vendor, turning the optional selector off, clearing a provider that failed to
// start, and the start-up selection load.
#include "sidecar/sidecar_host.h"

namespace vestral::backend_manager {

// The services read `host` itself when called, so it must outlive them (the managed state does).
void install_backend_services(sidecar::SidecarHost& host);

void clear_failed_provider_selection(const sidecar::SidecarHost& host, const std::string& provider);

}  // namespace vestral::backend_manager
