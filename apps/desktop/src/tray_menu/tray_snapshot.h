#pragma once
// What the tray menu shows at one moment, collected off the main thread.
#include <filesystem>
#include <string>
#include <vector>

#include "tray_menu/tray_sources.h"

namespace vestral::tray_menu {

struct TrayStatus {
    enum class Kind : uint8_t { Switching, EngineOffline, NoModelSelected, Ready };
    Kind kind = Kind::EngineOffline;
    std::string model;  // Ready: the committed default's display name
    bool operator==(const TrayStatus&) const = default;
};

struct TrayModelEntry {
    std::string id;  // the pack's pull reference
    std::string label;
    bool selected = false;
    bool operator==(const TrayModelEntry&) const = default;
};

struct TrayMenuSnapshot {
    std::vector<TrayModelEntry> models;
    TrayStatus status;
    std::string locale = "en";
    bool operator==(const TrayMenuSnapshot&) const = default;
};

TrayMenuSnapshot collect_tray_snapshot(const std::filesystem::path& home, bool switching, TraySources& sources);

}  // namespace vestral::tray_menu
