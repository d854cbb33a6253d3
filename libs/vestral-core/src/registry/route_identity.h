#pragma once
// What a shared runtime was built for: the execution route (provider and device) and one build
// of a runtime (pack, route, options). Plain values that key hash maps and render as text.
#include <cstddef>
#include <optional>
#include <string>

#include "ggml_runtime/thread_graph_state.h"

namespace vestral::registry {

struct ExecutionRouteCacheKey {
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
    std::string stable_id;
    std::optional<std::string> physical_key;  // absent differs from present and empty

    bool operator==(const ExecutionRouteCacheKey&) const = default;
    // `ExecutionRouteCacheKey { provider: Cuda, stable_id: "…", physical_key: Some("…") }`
    std::string to_string() const;
};

struct RuntimeBuildIdentity {
    std::string pack_content_id;
    std::string route;
    std::string options_fingerprint;

    bool operator==(const RuntimeBuildIdentity&) const = default;
    std::string to_string() const;
};

std::string_view provider_kind_name(ggml_runtime::BackendProvider provider);

}  // namespace vestral::registry

template <>
struct std::hash<vestral::registry::ExecutionRouteCacheKey> {
    std::size_t operator()(const vestral::registry::ExecutionRouteCacheKey& key) const noexcept;
};

template <>
struct std::hash<vestral::registry::RuntimeBuildIdentity> {
    std::size_t operator()(const vestral::registry::RuntimeBuildIdentity& identity) const noexcept;
};
