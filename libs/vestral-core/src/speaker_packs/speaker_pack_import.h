#pragma once
// The import of a speaker network's checkpoint: its F32 safetensors weights read with the refusal
// naming the file, and the pack written from them, every tensor in f32 under its published name,
// the pack named by the auxiliary architecture and carrying the family's own metadata (or its
// matrices in f16, when the family says so).
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "packs/gguf_write.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::speaker_packs {

// `family` names the checkpoint in refusals ("wespeaker checkpoint '…': …").
std::expected<EmbedderWeights, pack_import::LocalSourceImportError> read_checkpoint_weights(const std::filesystem::path& file,
                                                                                          std::string_view family);

// Whether `folder` holds a model.safetensors with each of `names` (bare or under `prefix`) beside
// `sidecar`, or, with no sidecar named, beside no config.json (a transformers folder's).
bool is_speaker_checkpoint_folder(const std::filesystem::path& folder, std::initializer_list<std::string_view> names, std::string_view prefix = {},
                                  std::string_view sidecar = {});

struct SpeakerPackIdentity {
    std::string_view family;
    std::string_view architecture;
    std::string_view model_id = {};  // the request's package id when empty
    bool f16_matrices = false;       // tensors of two or more dims above 1 stored in f16
};

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> write_speaker_pack(
    const pack_import::LocalSourceConverterRequest& request, const SpeakerPackIdentity& identity, const EmbedderWeights& weights,
    ggml_runtime::PackMetadataMap metadata = {});

}  // namespace vestral::speaker_packs
