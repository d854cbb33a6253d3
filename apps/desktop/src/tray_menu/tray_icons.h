#pragma once
// The tray's two pictures, embedded PNG files.
#include <cstdint>
#include <span>

namespace vestral::tray_menu {

std::span<const uint8_t> normal_tray_icon_png();
std::span<const uint8_t> dictation_tray_icon_png();

}  // namespace vestral::tray_menu
