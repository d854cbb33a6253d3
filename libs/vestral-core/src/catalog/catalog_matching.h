#pragma once
// The byte-exact tests the catalog searches apply to entries: a quantization label, a minimum
// driver version and a model name. None keeps state or fails.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "backend/backend_vendor.h"

namespace vestral::catalog {

struct QuantLabels {
    std::string_view first;
    std::string_view second;
};

// True without a request, else when either label, trimmed and made canonical, equals the request
// as given (the request itself is not made canonical, nor is case folded).
bool quant_label_matches(std::optional<std::string_view> requested, const QuantLabels& candidate);

struct MinimumVersionCandidate {
    backend::BackendVendor kind = backend::BackendVendor::Cpu;
    std::optional<std::string_view> minimum_version;
};

// Digits-only dotted versions: a "+" or any other sign makes the answer false.
bool meets_minimum_version(std::optional<std::string_view> reference, const MinimumVersionCandidate& candidate);

struct ResolvedSeries {
    std::string_view name;
    std::span<const std::string> member_keys;
};

using ModelNameQuery = std::variant<ResolvedSeries, std::string_view>;

struct ModelNameCandidate {
    std::string_view series_name;
    std::string_view member_key;
    std::string_view id;
    std::optional<std::string_view> alternate_id;
    std::span<const std::string> aliases;
};

bool model_name_matches(const ModelNameQuery& query, const ModelNameCandidate& candidate);

}  // namespace vestral::catalog
