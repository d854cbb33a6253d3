#pragma once
// The catalog document and manifest compiled into the program; the build generates their
// definitions (both empty when it embeds no catalog).
#include <string_view>

namespace vestral::catalog {

std::string_view embedded_catalog_text();
std::string_view embedded_catalog_manifest_text();

}  // namespace vestral::catalog
