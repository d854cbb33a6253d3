#pragma once
// The committed tiny trained speaker embedders the kernel tests install, as the checkpoint folders
// a user would point the import at: a WeSpeaker ResNet and a ReDimNet2 (with its model_config).
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vestral::kernel::testing {

struct TinyEmbedder {
    std::string name;                                        // also the test-name suffix
    std::vector<std::pair<std::string, std::string>> files;  // under libs/vestral-core/tests, and the folder's name for it
};

inline const TinyEmbedder kTinyWespeaker{"WeSpeaker", {{"wespeaker/tiny_embedder.safetensors", "model.safetensors"}}};
inline const TinyEmbedder kTinyRedimnet{"ReDimNet2",
                                        {{"redimnet/tiny_embedder.safetensors", "model.safetensors"}, {"redimnet/tiny_embedder.json", "model_config.json"}}};

// Test names and failures name the embedder.
inline void PrintTo(const TinyEmbedder& embedder, std::ostream* out) { *out << embedder.name; }

// `embedder`'s checkpoint folder written under `dir`, the files taken from the source tree at `source`.
inline std::filesystem::path tiny_embedder_folder(const std::filesystem::path& source, const std::filesystem::path& dir, const TinyEmbedder& embedder) {
    const std::filesystem::path folder = dir / ("tiny-" + embedder.name);
    std::filesystem::create_directories(folder);
    for (const auto& [from, name] : embedder.files) {
        std::filesystem::copy_file(source / "libs/vestral-core/tests" / from, folder / name, std::filesystem::copy_options::overwrite_existing);
    }
    return folder;
}

}  // namespace vestral::kernel::testing
