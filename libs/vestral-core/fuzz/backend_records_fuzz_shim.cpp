// The engine side of the backend record fuzz target, built with the main toolchain: the readers of
// backend.json, the bundle manifest and one of its files, a catalog backend entry, active.json and
// a qualification record on arbitrary bytes. A record that reads must read again from its own
// written form. Each reader's outcome (accepted, or the kind of its refusal) is handed to the
// libFuzzer entry, which counts it beside the shim's edges.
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

// The refusal's kind: its message up to the first quoted text or number, and what it expected.
// The position, and the text and numbers a message quotes from the input (which may hold quotes
// of its own), would make every refused input count as new.
uint32_t outcome_of(const vestral::json::Error& error) {
    const std::string_view message = error.message;
    const std::size_t quoted = message.find_first_of("`\"0123456789");
    const std::size_t expected = message.rfind(", expected ");
    uint32_t h = 2166136261u;
    const auto add = [&h](std::string_view part) {
        for (unsigned char c : part) h = (h ^ c) * 16777619u;
    };
    add(message.substr(0, quoted));
    if (quoted != std::string_view::npos && expected != std::string_view::npos && expected > quoted) add(message.substr(expected));
    return h;
}

template <class T>
uint32_t read_and_reread(std::string_view text) {
    auto read = vestral::json::from_text<T>(text);
    if (!read) return outcome_of(read.error());
    auto again = vestral::json::from_text<T>(vestral::json::to_text(*read));
    if (!again) __builtin_trap();
    return 1;
}

}  // namespace

extern "C" void vestral_backend_records_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    outcomes[0] = read_and_reread<vestral::backend::InstalledBackend>(text);
    outcomes[1] = read_and_reread<vestral::backend::BundledBackendManifest>(text);
    outcomes[2] = read_and_reread<vestral::catalog::BundledBackendManifestFile>(text);
    outcomes[3] = read_and_reread<vestral::backend::CatalogBackend>(text);
    outcomes[4] = read_and_reread<vestral::backend::ActivatedBackendPack>(text);
    outcomes[5] = read_and_reread<vestral::backend::QualificationBackendPack>(text);
    // The entry points themselves, as the install tree and the bundle check call them.
    (void)vestral::backend::parse_installed_backend(text);
    (void)vestral::backend::read_bundle_manifest(text);
}
