#pragma once
// A reference test area: the seeded checkpoint folders and torch reference its make_reference.py
// writes (once per content of the files the script reads), and the packs imported from those
// folders, each once per test program.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint_pack.h"
#include "script_folder.h"

namespace vestral::testing {

class ReferenceArea {
public:
    // `inputs` are named from the area's folder; the script needs torch and torchaudio.
    ReferenceArea(std::string_view prefix, const std::filesystem::path& area, std::initializer_list<std::string_view> inputs)
        : folder_(checked_script_folder(prefix, area, "make_reference.py", paths(area, inputs), {"torch", "torchaudio"})) {}

    const ScriptFolder& folder() const { return folder_; }
    std::filesystem::path file(std::string_view name) const { return folder_.path / name; }

    // The pack `convert` makes of the checkpoint folder `variant`, under the name `{family}-{variant}`.
    template <class Convert>
    std::filesystem::path pack(std::string_view family, const std::string& variant, Convert convert) {
        return packs_.get(variant, [&](const std::filesystem::path& out) {
            return convert(local_import_request(std::string(family) + "-" + variant, folder_.path / variant, out));
        });
    }

private:
    static std::vector<std::filesystem::path> paths(const std::filesystem::path& area, std::initializer_list<std::string_view> inputs) {
        std::vector<std::filesystem::path> out;
        for (std::string_view input : inputs) out.push_back(area / input);
        return out;
    }

    ScriptFolder folder_;
    ImportedPacks packs_;
};

}  // namespace vestral::testing
