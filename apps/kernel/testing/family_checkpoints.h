#pragma once
// Every family's tiny checkpoint as the kernel's tests import it: the script that writes a
// family's checkpoint folders (once for each content of the scripts behind it, the folder shared
// by every test that names it alike), or a folder kept in the tree, or a pack file made from such
// a folder; and a clip the model hears.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::kernel::testing {

// The shared folder's prefix, the script below the engine's tests, the arguments before the folder
// it writes, and the inputs (below the source folder, in order) its content is keyed on.
struct FamilyScript {
    const char* prefix;
    const char* script;
    std::vector<std::string> inputs;
    const char* arguments = "";
};

// The families, by the name of their folder under the engine's models.
std::vector<std::string> checkpoint_families();

// None for a family whose checkpoint lies in the tree.
std::optional<FamilyScript> family_script(std::string_view family);
// The folder the script wrote; empty when it could not be written.
std::filesystem::path made_folder(const FamilyScript& script);

struct FamilyCheckpoint {
    std::string family;
    std::filesystem::path imported;  // the folder or pack file to import; empty when it could not be made
    std::filesystem::path clip;      // 16 kHz speech (or what the tiny model was made to hear)
};

// The family's checkpoint; a pack file is written into `scratch`.
FamilyCheckpoint family_checkpoint(std::string_view family, const std::filesystem::path& scratch);

}  // namespace vestral::kernel::testing
