#include "records/backend_plugin_records.h"

#include "common/unicode_trim.h"
#include "json/value_text.h"

namespace vestral::desktop {

namespace {

template <class View>
std::optional<View> latest_view(std::span<const json::Value> values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (auto view = json::from_value<View>(*it)) return std::move(*view);
    }
    return std::nullopt;
}

// The text of the status's host ABI view in the object or the array form; of a repeated key the
// later, as in the parsed value.
std::optional<std::string_view> host_abi_text(std::string_view line) {
    json::Reader r(line);
    if (r.peek_token() != '[') return json::member_text(line, "host_abi");
    const std::size_t position = BackendPluginHostStatus::json_record.find("host_abi");
    std::optional<std::string_view> found;
    std::size_t index = 0;
    auto read = r.elements([&]() -> json::Result<void> {
        auto value = json::skip_value(r, line);
        if (!value) return std::unexpected(std::move(value.error()));
        if (index++ == position) found = *value;
        return {};
    });
    if (!read) return std::nullopt;
    return found;
}

}  // namespace

std::expected<BackendProviderDescriptionView, std::string> select_provider_description(std::span<const json::Value> values) {
    if (auto description = latest_view<BackendProviderDescriptionView>(values)) return std::move(*description);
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

namespace vestral::desktop {

BackendProviderFailureView failure_record(std::string failure_class, std::string code, std::string message) {
    return BackendProviderFailureView{1, "failed", std::move(failure_class), std::move(code), std::move(message)};
}

std::expected<ActivatedBackendView, std::string> activation_from_records(std::span<const json::Value> values) {
    if (auto receipt = latest_view<ActivatedBackendView>(values)) return std::move(*receipt);
    return std::unexpected(std::string("backend plugin command returned no activation record"));
}

std::optional<InstalledBackendView> installed_pack_from_records(std::span<const json::Value> values) {
    return latest_view<InstalledBackendView>(values);
}

bool find_uninstalled_record(std::span<const json::Value> values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        const json::Value* version = it->find("schema_version");
        const json::Value* event = it->find("event");
        const json::Number* n = version ? version->as_number() : nullptr;
        const std::string* name = event ? event->as_string() : nullptr;
        if (n && n->kind() == json::Number::Kind::U64 && n->u64() == 1 && name && *name == "uninstalled") return true;
    }
    return false;
}

std::expected<BackendPluginHostStatus, std::string> host_status_from_records(std::span<const json::Value> values,
                                                                             std::string_view last_line) {
    if (values.empty()) return std::unexpected(std::string("backend plugin status returned no JSON record"));
    const auto invalid = [](const json::Error& e) {
        return std::unexpected("backend plugin status was invalid: " + e.to_string());
    };
    auto status = json::from_value<BackendPluginHostStatus>(values.back());
    if (!status) return invalid(status.error());
    // The parsed value has kept the later of a repeated key; the view's text has both.
    if (auto abi = host_abi_text(last_line)) {
        BackendHostAbiView view;
        if (auto read = json::decode_value_text<json::Codec<BackendHostAbiView>>(*abi, view); !read) return invalid(read.error());
    }
    return std::move(*status);
}

std::vector<InstalledBackendView> packs_from_records(std::span<const json::Value> values) {
    if (values.empty()) return {};
    const json::Value* packs = values.back().find("packs");
    if (packs == nullptr) return {};
    auto read = json::from_value<std::vector<InstalledBackendView>>(*packs);
    return read ? std::move(*read) : std::vector<InstalledBackendView>{};
}

}  // namespace vestral::desktop
