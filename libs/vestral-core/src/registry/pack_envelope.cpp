/*
 * Builds the metadata of a new pack and picks the staging path it is written under. Refusals come
 * first: an existing output, an output path that yields no staging name, then a family key that
 * collides with the core ones. The core keys are gathered in a map of their own, checked against
 * the family's and only then merged. No file is created here; the caller gets the paths and the
 * finished map.
 */
#include "registry/pack_envelope.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "arch/builtin_inventory.h"
#include "packs/pack_metadata.h"
#include "registry/pack_header_scan.h"

namespace vestral::registry {
namespace {

constexpr std::string_view kBuildCommitKey = "vestral.build.commit";

std::unexpected<PackWriteError> envelope_error(PackEnvelopeError error) { return std::unexpected(PackWriteError{std::move(error)}); }

// The staging file sits in the output's own directory, so the later move stays within one file
// system. Process id and counter keep concurrent writes apart: in process 42 the first call for
// /packs/a.gguf gives /packs/.a.gguf.vestral-write-42-0.tmp. A bare file name without a directory,
// or a path ending in a slash, gives none.
std::optional<std::filesystem::path> staging_path(const std::filesystem::path& output) {
    static std::atomic<std::uint64_t> counter{0};
    if (!output.has_parent_path() || !output.has_filename()) return std::nullopt;
    const std::string name = output.filename().string();
    if (name == "." || name == "..") return std::nullopt;
    const std::uint64_t n = counter.fetch_add(1);
    return output.parent_path() / fmt::format(".{}.vestral-write-{}-{}.tmp", name, ::getpid(), n);
}

}  // namespace

std::expected<PreparedPackEnvelope, PackWriteError> stamp_pack_core_metadata(const std::filesystem::path& output,
                                                                            const ModelIdentity& identity,
                                                                            ggml_runtime::PackMetadataMap family_metadata) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink at the output also counts as
    // existing.
    if (std::filesystem::exists(std::filesystem::symlink_status(output, ec))) {
        return std::unexpected(PackWriteError{PackWriteError::OutputExists{output}});
    }
    auto staging = staging_path(output);
    if (!staging) return std::unexpected(PackWriteError{PackWriteError::StagingPath{output}});
    // Checked apart from the loop below because this key is not in the envelope; it is added last
    // with insert_or_assign, which would silently replace a family value.
    if (family_metadata.contains(std::string(kBuildCommitKey))) {
        return envelope_error({PackEnvelopeError::FamilyKeyOverride{std::string(kBuildCommitKey)}});
    }

    ggml_runtime::PackMetadataMap envelope;
    ggml_runtime::put_pack_metadata_string(envelope, "vestral.package.version", kPackageVersion);
    if (const auto* aux = std::get_if<ModelIdentity::Aux>(&identity.kind)) {
        ggml_runtime::put_pack_metadata_string(envelope, "general.architecture", aux->model_architecture);
    } else {
        const auto& asr = std::get<ModelIdentity::Asr>(identity.kind);
        const auto* d = arch::find_builtin_descriptor(asr.model_architecture);
        if (!d) return envelope_error({PackEnvelopeError::UnknownArchitecture{asr.model_architecture}});
        // The first listed GGUF name wins; a descriptor that lists none falls back to its model
        // architecture.
        const std::string_view gguf_name = d->gguf_architecture_names.empty() ? d->model_architecture : d->gguf_architecture_names.front();
        ggml_runtime::put_pack_metadata_string(envelope, "general.architecture", gguf_name);
        ggml_runtime::put_pack_metadata_string(envelope, "vestral.model.family", d->model_family);
        ggml_runtime::put_pack_metadata_string(envelope, "vestral.model.architecture", d->model_architecture);
        ggml_runtime::put_pack_metadata_string(envelope, "vestral.audio.frontend", d->audio_frontend_id);
        ggml_runtime::put_pack_metadata_string(envelope, "vestral.decode.policy", d->decode_policy.id);
        ggml_runtime::put_pack_metadata_string(envelope, "vestral.tokenizer.id", d->tokenizer_id);
    }
    for (const auto& [key, value] : envelope) {
        if (family_metadata.contains(key)) return envelope_error({PackEnvelopeError::FamilyKeyOverride{key}});
    }
    // merge leaves keys that already exist behind in the source, so the collision check above is
    // what guarantees that the whole envelope arrives.
    family_metadata.merge(envelope);

    auto provenance = ggml_runtime::read_build_provenance();
    if (!provenance) return std::unexpected(PackWriteError{PackWriteError::GgufWriter{"gguf build provenance is invalid: " + provenance.error()}});
    // Provenance may be validly absent; the pack then carries no commit key.
    if (*provenance) family_metadata.insert_or_assign(std::string(kBuildCommitKey), ggml_runtime::PackMetadataValue{**provenance});
    return PreparedPackEnvelope{identity, output, std::move(*staging), std::move(family_metadata)};
}

}  // namespace vestral::registry
