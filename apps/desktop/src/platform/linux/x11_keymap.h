#pragma once
// X key symbols and the Windows virtual-key codes the dictation vocabulary speaks, both ways.
#include <cstdint>
#include <vector>

namespace vestral::platform {

// 0 when the symbol has no virtual-key code.
std::uint16_t virtual_key_of_keysym(unsigned long keysym);
// The symbols a virtual key stands for (left key first); empty when none.
std::vector<unsigned long> keysyms_of_virtual_key(std::uint16_t vk);
// The symbol that types `character` as itself: Latin-1 or the Unicode symbol range. Line breaks
// and tabs too, so typed text never presses Return (a chat would send) or Tab (the focus moves).
unsigned long keysym_of_character(char32_t character);

}  // namespace vestral::platform
