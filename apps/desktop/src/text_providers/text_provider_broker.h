#pragma once
// The managed state of the text providers: where the fixed services live, which endpoints are
// acceptable, the credential store, the running requests and the two free-endpoint limiters.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/credential_store.h"
#include "text_providers/cancel_signal.h"
#include "text_providers/free_request_limiter.h"
#include "text_providers/provider_endpoints.h"
#include "text_providers/task_registry.h"

namespace vestral::text_providers {

// HTTPS origins of the four translation services, without a trailing slash.
struct ProviderOrigins {
    std::string google_cloud;
    std::string google_free;
    std::string microsoft;
    std::string microsoft_free;
};

struct TextProviderSettings {
    ProviderOrigins origins;
    EndpointPolicy policy;
    // Extra trust anchors (PEM) besides the system store; only local test servers need it.
    std::optional<std::filesystem::path> ca_file;
};

// The origins and the endpoint policy this build was configured with.
TextProviderSettings built_in_text_provider_settings();

struct TextProviderBroker {
    TextProviderBroker(platform::CredentialStore& store, TextProviderSettings settings,
                       std::shared_ptr<ProviderClock> clock = std::make_shared<SystemProviderClock>(),
                       HostLookup lookup = system_host_lookup)
        : settings(std::move(settings)), credentials(store), clock(std::move(clock)), lookup(std::move(lookup)) {}

    TextProviderSettings settings;
    platform::CredentialStore& credentials;
    std::shared_ptr<ProviderClock> clock;
    HostLookup lookup;
    std::shared_ptr<RunningLookups> running_lookups = std::make_shared<RunningLookups>();
    std::shared_ptr<TextTaskRegistry> registry = std::make_shared<TextTaskRegistry>(clock);
    FreeRequestLimiter google_free{kGoogleFreeLimit, kGoogleFreeWindow};
    FreeRequestLimiter microsoft_free{kMicrosoftFreeLimit, kMicrosoftFreeWindow};
};

}  // namespace vestral::text_providers
