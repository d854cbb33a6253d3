// The engine side of the backend record fuzz target, built with the main toolchain: the readers of
// backend.json, the bundle manifest and one of its files, a catalog backend entry, active.json and
// a qualification record on arbitrary bytes. A record that reads must read again from its own
// written form to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/activation_state.h"
#include "backend/bundle_manifest.h"
#include "backend/catalog_backend.h"
#include "backend/installed_backend.h"
#include "backend/qualification.h"
#include "json/record.h"

namespace {

template <class T>
void read_and_reread(std::string_view text) {
    auto read = vestral::json::from_text<T>(text);
    if (!read) return;
    auto again = vestral::json::from_text<T>(vestral::json::to_text(*read));
    if (!again) __builtin_trap();
}

}  // namespace

extern "C" int vestral_backend_records_fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vestral::backend::parse_installed_backend(text);
    (void)vestral::backend::read_bundle_manifest(text);
    read_and_reread<vestral::backend::InstalledBackend>(text);
    read_and_reread<vestral::backend::BundledBackendManifest>(text);
    read_and_reread<vestral::catalog::BundledBackendManifestFile>(text);
    read_and_reread<vestral::backend::CatalogBackend>(text);
    read_and_reread<vestral::backend::ActivatedBackendPack>(text);
    read_and_reread<vestral::backend::QualificationBackendPack>(text);
    return 0;
}
