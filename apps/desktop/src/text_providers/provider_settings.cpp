/*
 * Fills the settings from build-time definitions: the four service origins, passed by position,
 * and whether the endpoint policy allows loopback. Everything else keeps its default.
 */
#include "text_providers/text_provider_broker.h"

namespace vestral::text_providers {

TextProviderSettings built_in_text_provider_settings() {
    TextProviderSettings settings;
    settings.origins = ProviderOrigins{VESTRAL_TEXT_PROVIDER_GOOGLE_CLOUD_ORIGIN, VESTRAL_TEXT_PROVIDER_GOOGLE_FREE_ORIGIN,
                                       VESTRAL_TEXT_PROVIDER_MICROSOFT_ORIGIN, VESTRAL_TEXT_PROVIDER_MICROSOFT_FREE_ORIGIN};
    settings.policy.loopback_allowed = VESTRAL_TEXT_PROVIDER_LOOPBACK_ALLOWED != 0;
    return settings;
}

}  // namespace vestral::text_providers
