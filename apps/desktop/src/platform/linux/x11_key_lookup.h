#pragma once
// Which key a shortcut's symbol names and which virtual key a pressed key names, on keyboard maps
// whose layouts are not all Latin. A symbol is looked for on the first two levels of every group
// of the map; a letter or digit that no group types falls back to its key on the US layout, as
// desktops resolve Ctrl+C under a Cyrillic or Greek map.
#include <cstdint>

typedef struct _XDisplay Display;

namespace vestral::platform {

// The key of a letter (either case) or digit on the US layout, by the X server's evdev key
// codes; 0 for any other symbol.
unsigned us_key_of_keysym(unsigned long keysym);

// The key typing the symbol on the first two levels of the first group, then of the other groups,
// then the letter's or digit's US key, then any key the server names; 0 when none. Spare codes our
// typing bound are passed over: typing binds characters there, which a lookup would find first.
unsigned key_of_keysym(Display* display, unsigned long keysym);

// Whether the key types the symbol on the first two levels of one of its groups.
bool key_types(Display* display, unsigned code, unsigned long keysym);

// The virtual key the key stands for: the first one a symbol of it has (first group's first
// level first), else the letter or digit at its place on the US layout; a letter or digit only
// in the first group typing it, at its US place only where no group does. 0 when none.
std::uint16_t virtual_key_of_code(Display* display, unsigned code);

}  // namespace vestral::platform
