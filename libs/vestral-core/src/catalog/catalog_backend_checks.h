#pragma once
// The load-time rules for backend packs: identity texts, activation bindings that fit the
// declared state, canonical device targets, a complete host ABI and well-formed files.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "backend/catalog_backend.h"

namespace vestral::catalog {

// Each backend in order; the message of the first broken rule.
std::expected<void, std::string> check_catalog_backends(std::span<const backend::CatalogBackend> backends,
                                                        std::string_view source_label);
std::expected<void, std::string> check_catalog_backend(const backend::CatalogBackend& backend,
                                                       std::string_view source_label);

// "https://" always; "file://" only in a catalog that was itself read from a "file://" source.
bool is_allowed_backend_file_url(std::string_view source_label, std::string_view url);

// "vk_caps_" and three "_"-separated groups of 8, 8 and 32 lower-case hex digits.
bool is_vulkan_caps_target(std::string_view text);

// Whether a qualification's device target is one the entry serves: a Vulkan capability target
// for a Vulkan entry without targets, the one declared target of a CUDA or HIP entry, never a
// CPU entry's.
bool accepts_device_target(const backend::CatalogBackend& entry, std::string_view device_target);

}  // namespace vestral::catalog
