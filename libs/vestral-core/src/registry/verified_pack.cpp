/*
 * Takes a pack from raw bytes to a record with a known identity; a stage that refuses ends the
 * work, so later stages see only data that earlier ones accepted. The byte scan runs before the
 * GGUF probe, and the layer-count check before the pack is classified. Auxiliary packs leave early
 * with their own identity, while the rest are matched against the builtin inventory through their
 * string metadata. A record whose file has since moved is rebound by comparing file identity,
 * without a second scan or parse.
 */
#include "registry/verified_pack.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "arch/adapter_selection.h"
#include "arch/builtin_inventory.h"
#include "common/safe_path.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "registry/pack_header_scan.h"

namespace vestral::registry {
namespace {

using VerifyKind = PackVerificationError::Kind;

// A value outside the three kinds yields an empty prefix, and the refusal text would then begin
// with ": ".
std::string_view auxiliary_failure_prefix(AuxiliaryModelKind kind) {
    switch (kind) {
        case AuxiliaryModelKind::Diarization: return "diarization pack validation failed";
        case AuxiliaryModelKind::Punctuation: return "punctuation pack validation failed";
        case AuxiliaryModelKind::ForcedAlignment: return "forced-alignment pack validation failed";
    }
    return {};
}

// Leaves the path empty, which is why to_string returns the bare message for this kind.
std::unexpected<PackVerificationError> identity_failure(std::string message) {
    return std::unexpected(PackVerificationError{VerifyKind::Identity, {}, std::move(message)});
}

}  // namespace

std::string PackVerificationError::to_string() const {
    if (kind == VerifyKind::Identity) return message;
    return fmt::format("{}: {}", path, message);
}

// Values of other types are dropped without an error, so a key stored as a number looks absent to
// adapter selection.
arch::PackMetadata pack_string_metadata(const ggml_runtime::GgufMetadata& metadata) {
    arch::PackMetadata out;
    for (const auto& [key, value] : metadata.values) {
        if (const auto* s = std::get_if<std::string>(&value.v)) out.emplace(key, *s);
    }
    return out;
}

std::expected<VerifiedPack, PackVerificationError> verify_pack_header(const ggml_runtime::RuntimeSource& source) {
    const std::string path = source.path_text();
    if (auto scan = scan_pack_header(path, source.bytes()); !scan) {
        return std::unexpected(PackVerificationError{VerifyKind::Scan, path, std::move(scan).error()});
    }
    auto probe = ggml_runtime::probe_gguf_runtime_source(source);
    if (!probe) return std::unexpected(PackVerificationError{VerifyKind::Load, path, probe.error().message});
    LoadedPack pack{source, std::move(probe->first), std::make_shared<const ggml_runtime::GgufTensorIndex>(std::move(probe->second))};
    // Runs for auxiliary and ASR packs alike, and reports a refusal as an Identity error.
    if (auto refused = ggml_runtime::check_declared_layer_counts(pack.metadata, *pack.index)) return identity_failure(std::move(*refused));

    // An empty result means that the pack is not auxiliary and goes on to adapter selection. A
    // result that carries an error ends here; the pack is not tried as an ASR model.
    if (auto aux = check_auxiliary_pack(pack.metadata, *pack.index)) {
        if (aux->error) return identity_failure(fmt::format("{}: {}", auxiliary_failure_prefix(aux->kind), *aux->error));
        const auto* architecture = ggml_runtime::metadata_string_value(pack.metadata, "general.architecture");
        if (!architecture) return identity_failure("auxiliary pack is missing general.architecture");
        // Built while the pack still holds its metadata, where the architecture was looked up; the
        // return below moves the pack away.
        ModelIdentity identity{ModelIdentity::Aux{aux->kind, *architecture}};
        return VerifiedPack{std::move(pack), std::move(identity)};
    }

    auto selected = arch::check_pack_metadata_keys(arch::builtin_inventory(), pack_string_metadata(pack.metadata));
    if (!selected) return identity_failure(arch::adapter_selection_failure_text(selected.error()));
    const auto* descriptor = arch::find_builtin_descriptor(selected->model_architecture);
    if (!descriptor) {
        return identity_failure(fmt::format("selected ASR architecture '{}' is absent from the canonical inventory",
                                            selected->model_architecture));
    }
    // The contract check is optional: a family without one is accepted once its descriptor is
    // found.
    if (descriptor->runtime_contract_check) {
        if (auto error = descriptor->runtime_contract_check(pack.source)) return identity_failure(std::move(*error));
    }
    ModelIdentity identity{ModelIdentity::Asr{std::string(descriptor->model_family), std::string(descriptor->model_architecture)}};
    return VerifiedPack{std::move(pack), std::move(identity)};
}

std::expected<VerifiedPack, std::string> repoint_verified_pack(VerifiedPack pack, const std::filesystem::path& path) {
    const std::string shown = path.string();
    // A bare file name has an empty parent path, so "model.gguf" is opened beneath ".".
    auto fd = open_beneath(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), path.filename(),
                           O_RDONLY | O_CLOEXEC);
    if (!fd) return std::unexpected(fmt::format("could not open verified pack '{}': {}", shown, fd.error().to_string()));
    // The identity is read from the open descriptor and not from the path, so it describes the
    // very file that was opened. A failed capture is treated like a mismatch.
    const auto identity = ggml_runtime::capture_strong_file_identity(fd->get());
    if (!identity || *identity != pack.pack.source.identity()) {
        return std::unexpected(fmt::format("'{}' is not the verified pack", shown));
    }
    pack.pack.source = pack.pack.source.rebound_to(path);
    // A count above 1 means that another holder shares this index, so it is copied; a sole owner
    // keeps its index as it is.
    if (pack.pack.index.use_count() > 1) pack.pack.index = std::make_shared<const ggml_runtime::GgufTensorIndex>(*pack.pack.index);
    return pack;
}

}  // namespace vestral::registry
