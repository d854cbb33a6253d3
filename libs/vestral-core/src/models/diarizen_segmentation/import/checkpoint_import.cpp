/*
 * Turns a published checkpoint into the tensors and names of a pack, then writes the pack. The
 * conversion reads the safetensors file, folds and renames the tensors in memory, and checks the
 * result against the expected configuration and head geometry; writing comes last, so a refused
 * checkpoint leaves no pack behind. Each refusal found after reading carries the checkpoint's
 * path.
 */
#include "models/diarizen_segmentation/import/checkpoint_import.h"

#include <fmt/format.h>

#include <array>

#include "common/utf8_lossy.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "nn/wav2vec2.h"
#include "speaker_packs/diarizen_pack_check.h"
#include "speaker_packs/speaker_pack_import.h"

namespace vestral::models::diarizen_segmentation {

using pack_import::import_refusal;
using pack_import::LocalSourceImportError;
using speaker_packs::EmbedderTensor;
using speaker_packs::EmbedderWeights;

namespace {

constexpr std::string_view kPositional = "wavlm_model.encoder.transformer.pos_conv_embed.conv.";
// The two spellings torch has saved a weight-norm pair under: magnitude, then direction.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kWeightNormNames{{
    {"weight_g", "weight_v"},
    {"parametrizations.weight.original0", "parametrizations.weight.original1"},
}};

}  // namespace

bool is_diarizen_checkpoint_folder(const std::filesystem::path& folder) {
    return speaker_packs::is_speaker_checkpoint_folder(folder, {"wavlm_model.encoder.transformer.layers.0.attention.rel_attn_embed.weight", "weight_sum.weight"});
}

// Takes the weights by value and empties them as it goes, so large tensors are moved rather than
// copied.
std::expected<EmbedderWeights, std::string> compact_diarizen_checkpoint(EmbedderWeights upstream) {
    for (const auto& [g_name, v_name] : kWeightNormNames) {
        auto g = upstream.find(std::string(kPositional) + std::string(g_name));
        auto v = upstream.find(std::string(kPositional) + std::string(v_name));
        // An incomplete pair is left alone, so a checkpoint that already holds a plain weight goes
        // through unchanged.
        if (g == upstream.end() || v == upstream.end()) continue;
        auto folded = nn::normalize_pos_conv_weight(g->second.values, v->second.values, v->second.shape);
        if (!folded) return std::unexpected(fmt::format("positional convolution: {}", folded.error()));
        // The new tensor is complete before the erasures, because its shape is read through v,
        // which is invalid once erased.
        EmbedderTensor weight{v->second.shape, std::move(*folded)};
        upstream.erase(g);
        upstream.erase(v);
        upstream.insert_or_assign(std::string(kPositional) + "weight", std::move(weight));
    }
    EmbedderWeights out;
    for (auto& [name, tensor] : upstream) {
        if (name.ends_with(".num_batches_tracked")) continue;  // a training counter
        // The pack keeps the per-head constant [1, heads, 1, 1] and the hidden-state weights [1, n]
        // without their leading 1.
        const bool squeezed = (name.ends_with(".gru_rel_pos_const") && tensor.shape.size() == 4) || (name == "weight_sum.weight" && tensor.shape.size() == 2);
        // Dropping a leading 1 leaves the order of the values as it was: [1, 16, 1, 1] becomes
        // [16, 1, 1]. Another leading size is kept, so the shape check that follows still sees it.
        if (squeezed && tensor.shape[0] == 1) tensor.shape.erase(tensor.shape.begin());
        out.emplace(speaker_packs::diarizen_compact_tensor_name(name), std::move(tensor));
    }
    return out;
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_diarizen_source_to_pack(const pack_import::LocalSourceConverterRequest& r) {
    auto refused = [&](std::string_view why) { return import_refusal(fmt::format("DiariZen checkpoint '{}': {}", utf8_lossy_path(r.source_root), why)); };
    auto raw = speaker_packs::read_checkpoint_weights(r.source_root / "model.safetensors", "DiariZen");
    if (!raw) return std::unexpected(raw.error());
    auto compact = compact_diarizen_checkpoint(std::move(*raw));
    if (!compact) return refused(compact.error());
    // Runs on the compacted tensors, since the check looks them up by their pack names.
    auto head = check_diarizen_weights(*compact, speaker_packs::expected_wavlm_config());
    if (!head) return refused(head.error().message);
    // check_diarizen_weights reads the head's sizes from the tensors themselves, so it proves that
    // they agree with one another, not that they are the published ones. The default-constructed
    // geometry is the reference for that second question.
    if (*head != speaker_packs::DiariZenHeadGeometry{}) return refused("its conformer or classifier is not the published network's");
    const speaker_packs::SpeakerPackIdentity identity{kFamily, kArchitecture, "diarizen-large-s80-v2", true};
    auto metadata = speaker_packs::diarizen_pack_metadata();
    metadata.erase("general.architecture");  // the writer's own
    return speaker_packs::write_speaker_pack(r, identity, *compact, std::move(metadata));
}

}  // namespace vestral::models::diarizen_segmentation
