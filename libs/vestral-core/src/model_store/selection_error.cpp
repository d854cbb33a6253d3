/*
 * Turns the variant held by the selection error into display text and decides whether a full disk
 * caused it. The text goes through one visitor overload per alternative, so an alternative added
 * without an overload stops the build. The disk test instead probes the alternatives by hand and
 * answers false for whatever it does not probe.
 */
#include "model_store/selection_error.h"

namespace vestral::model_store {

namespace {

struct Display {
    using E = DefaultSelectionError;
    std::string operator()(const E::Config& e) const { return e.error.to_string(); }
    std::string operator()(const E::Pull& e) const { return e.error.to_string(); }
    std::string operator()(const E::Catalog& e) const { return e.text; }
    std::string operator()(const E::Corrupt& e) const {
        return "corrupt active model selection at " + e.path.string() + ": " + e.message;
    }
    std::string operator()(const E::NotCommitted& e) const { return "default selection was not committed: " + e.text; }
};

}  // namespace

// The code is kept beside the built error because is_disk_full needs the number itself, not its
// text.
DefaultSelectionError DefaultSelectionError::io(const std::filesystem::path& path, const IoError& error) {
    return {Pull{backend::PullError::pack_file_io(path, error), error.code}};
}

std::string DefaultSelectionError::to_string() const { return std::visit(Display{}, kind); }

bool DefaultSelectionError::is_disk_full() const {
    if (const auto* pull = std::get_if<Pull>(&kind)) return vestral::is_disk_full(pull->os_error);
    const auto* config = std::get_if<Config>(&kind);
    // Catalog, Corrupt and NotCommitted carry no system code, so they end here as false.
    if (config == nullptr) return false;
    using C = config::EngineConfigError;
    if (const auto* write = std::get_if<C::WriteConfig>(&config->error.kind)) return vestral::is_disk_full(write->error.code);
    if (const auto* home = std::get_if<C::CreateHomeDir>(&config->error.kind)) return vestral::is_disk_full(home->error.code);
    return false;
}

}  // namespace vestral::model_store
