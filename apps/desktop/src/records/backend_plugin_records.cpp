#include "records/backend_plugin_records.h"

#include "common/unicode_trim.h"

namespace vestral::desktop {

std::expected<BackendProviderDescriptionView, std::string> select_provider_description(std::span<const json::Value> values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (auto description = json::from_value<BackendProviderDescriptionView>(*it)) return std::move(*description);
    }
    return std::unexpected(std::string("backend plugin command returned no provider description"));
}

std::optional<BackendProviderFailureView> plugin_failure_record(std::span<const json::Value> values) {
    if (values.empty()) return std::nullopt;
    auto failure = json::from_value<BackendProviderFailureView>(values.back());
    if (!failure || failure->schema_version != 1 || failure->event != "failed") return std::nullopt;
    for (const std::string* text : {&failure->failure_class, &failure->code, &failure->message}) {
        if (trim_unicode_whitespace(*text).empty()) return std::nullopt;
    }
    return std::move(*failure);
}

}  // namespace vestral::desktop
