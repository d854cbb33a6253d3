/*
 * Moves a speaker checkpoint from safetensors to a GGUF pack by way of an in-memory
 * EmbedderWeights map. A folder is first recognised by its tensor names and neighbouring files,
 * without converting anything; the checkpoint is then read whole and parsed to floats, and the
 * writer turns each tensor into bytes, adds identity and provenance metadata and hands all of it
 * to the pack writer. Failures come back as import errors, those of parsing and writing with the
 * family and the path in their text.
 */
#include "speaker_packs/speaker_pack_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "arch/builtin_inventory.h"
#include "common/fd_io.h"
#include "common/file_io.h"
#include "common/half_float.h"
#include "common/utf8_lossy.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/imported_pack.h"
#include "pack_import/safetensors.h"
#include "packs/pack_metadata.h"

namespace vestral::speaker_packs {

using pack_import::import_refusal;
using pack_import::import_write_refusal;
using pack_import::LocalSourceImportError;

namespace {

// The published speaker networks are tens of megabytes; this leaves room for wider variants.
constexpr std::uint64_t kMaxCheckpointBytes = 1ull << 30;

}  // namespace

std::expected<EmbedderWeights, LocalSourceImportError> read_checkpoint_weights(const std::filesystem::path& file, std::string_view family) {
    auto fd = open_regular_file(file);
    if (!fd) return std::unexpected(LocalSourceImportError::io(file, fd.error()));
    // Taken from the open descriptor and not from the path, so this reading, the bytes and the
    // later reading all concern the same file even if the path is replaced meanwhile.
    auto opened = file_generation(fd->get());
    if (!opened) return std::unexpected(LocalSourceImportError::io(file, opened.error()));
    auto bytes = read_regular_fd(fd->get(), kMaxCheckpointBytes);
    if (!bytes) return std::unexpected(LocalSourceImportError::io(file, bytes.error()));
    // Another program rewriting the file meanwhile would leave a mix of two files' weights.
    auto now = file_generation(fd->get());
    if (!now) return std::unexpected(LocalSourceImportError::io(file, now.error()));
    if (*now != *opened) return pack_import::safetensors_changed_while_imported(file);
    auto raw = read_raw_safetensors_weights(std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
    if (!raw) return import_refusal(fmt::format("{} checkpoint '{}': {}", family, utf8_lossy_path(file), raw.error().message));
    // The error types differ, so the map is moved out into a new result; without the move every
    // tensor's values would be copied.
    return std::move(*raw);
}

bool is_speaker_checkpoint_folder(const std::filesystem::path& folder, std::initializer_list<std::string_view> names, std::string_view prefix,
                                  std::string_view sidecar) {
    std::error_code ec;
    // One comparison serves both modes: a named sidecar must exist, while with none named
    // config.json must not. A failed lookup sets `ec` and counts as absent, which refuses the
    // folder in the first mode and lets it go on in the second.
    if (std::filesystem::exists(folder / (sidecar.empty() ? "config.json" : sidecar), ec) == sidecar.empty()) return false;
    auto file = pack_import::open_mapped_safetensors_at(folder / "model.safetensors");
    if (!file) return false;
    const auto& held = file->by_name();
    // Each name is looked up by itself, so bare and prefixed names may mix in one file. An empty
    // `names` accepts any file that opens.
    return std::ranges::all_of(names, [&](std::string_view n) { return held.contains(n) || held.contains(fmt::format("{}{}", prefix, n)); });
}

std::expected<std::filesystem::path, LocalSourceImportError> write_speaker_pack(const pack_import::LocalSourceConverterRequest& r,
                                                                               const SpeakerPackIdentity& identity, const EmbedderWeights& weights,
                                                                               ggml_runtime::PackMetadataMap m) {
    // Checked first, so a wrong extension is refused before any tensor is converted.
    if (auto ok = pack_import::check_pack_output_extension(r.output_path); !ok) return std::unexpected(ok.error());
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(weights.size());
    for (const auto& [name, tensor] : weights) {
        // Shapes are outermost first and pack dims innermost first: [256, 5120] is written as
        // 5120, 256.
        std::vector<std::uint64_t> dims(tensor.shape.rbegin(), tensor.shape.rend());
        // Dims of 1 do not count towards a matrix: [256, 5120] goes to f16 and takes 2,621,440
        // bytes instead of 5,242,880, while [1, 256] or a plain bias stays in f32 even with
        // `f16_matrices` set.
        if (identity.f16_matrices && std::ranges::count_if(dims, [](std::uint64_t d) { return d > 1; }) >= 2) {
            auto& halves = payloads.emplace_back(tensor.values.size() * sizeof(std::uint16_t));
            ggml_runtime::floats_to_halves(tensor.values.data(), tensor.values.size(), halves.data());
            tensors.push_back({name, std::move(dims), halves, ggml_runtime::GgufPackTensorType::F16});
            continue;
        }
        auto& bytes = payloads.emplace_back(tensor.values.size() * sizeof(float));
        std::memcpy(bytes.data(), tensor.values.data(), bytes.size());
        tensors.push_back({name, std::move(dims), bytes, ggml_runtime::GgufPackTensorType::F32});
    }
    // `m` is this function's own copy, so these entries do not reach the caller's map.
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.family", std::string(identity.family));
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.architecture", std::string(identity.architecture));
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", identity.model_id.empty() ? pack_import::format_import_source_name(r.package_id, std::nullopt) : std::string(identity.model_id));
    pack_import::put_provenance_metadata(m, r);
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::ExplicitArchitecture{std::string(identity.architecture)}, m, tensors,
                                                    arch::builtin_inventory());
    if (!written) {
        // The writer's OS error is passed along beside the text, so the refusal keeps the system
        // cause as well as the message.
        return import_write_refusal(written.error().os_error, fmt::format("{} GGUF writer failed for '{}': {}", identity.family, utf8_lossy_path(r.output_path), written.error().message));
    }
    return r.output_path;
}

}  // namespace vestral::speaker_packs
