#pragma once
// Loopback traffic to the kernel must never go through a proxy: NO_PROXY and no_proxy are
// extended with the loopback names at start-up, before any HTTP client or child exists.
#include <optional>
#include <string>

namespace vestral::desktop {

// The rewritten value: trimmed non-empty entries in order, then each of "localhost",
// "127.0.0.1" and "::1" that is not present ignoring ASCII case, joined by ",".
std::string extend_no_proxy(const std::optional<std::string>& current);

// Rewrites both variables in the process environment (only while the process has one thread).
void apply_loopback_proxy_bypass();

}  // namespace vestral::desktop
