#pragma once
// A JSON view of what the registry is built from and builds: the sixteen descriptors, the
// offline and streaming route tables and the word-anchor map. Reviewed against a committed copy.
#include <expected>
#include <string>

namespace vestral::registry {

// Pretty JSON ending in a newline, or the text of the wiring failure that stopped the build.
std::expected<std::string, std::string> registry_dump_text();

}  // namespace vestral::registry
