#pragma once
// Every family's tiny checkpoint as the kernel's end-to-end tests import it: a folder a family's
// script writes (once for each content of the scripts behind it, shared with the tests that
// import it), one kept in the tree, or a pack file made from such a folder; and a clip it hears.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::kernel::testing {

struct FamilyCheckpoint {
    std::string family;
    std::filesystem::path imported;  // the folder or pack file to import; empty when it could not be made
    std::filesystem::path clip;      // 16 kHz speech (or what the tiny model was made to hear)
};

// The families, by the name of their folder under the engine's models.
std::vector<std::string> checkpoint_families();

// The family's checkpoint; a pack file is written into `scratch`.
FamilyCheckpoint family_checkpoint(std::string_view family, const std::filesystem::path& scratch);

}  // namespace vestral::kernel::testing
