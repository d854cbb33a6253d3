/*
 * Builds a pack under a temporary name beside its destination and gives it the final name only
 * after reading it back. Describing checks the destination and metadata and fixes the temporary
 * path, writing fills that file, and committing flushes, reopens, verifies and names it, so the
 * steps must run in that order. PreparedPack carries the state between them, and its armed flag
 * decides whether the temporary file is deleted when the object goes.
 */
#include "pack_import/imported_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "arch/builtin_inventory.h"
#include "common/io_error.h"
#include "common/no_replace_move.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"
#include "pack_import/dead_writer_files.h"
#include "packs/gguf_size_scan.h"
#include "packs/gguf_metadata.h"

namespace vestral::pack_import {
namespace {

using ggml_runtime::PackMetadataValue;
using K = ImportError::Kind;

// Shared by the whole process: the first pack takes 1, the next 2, so two imports to one
// destination at the same time get different temporary names.
std::atomic<std::uint64_t> prepared_counter{0};

std::unexpected<ImportError> fail(K kind, std::string message) { return std::unexpected(ImportError{kind, std::move(message)}); }

// The kind is part of the text, so builtin 'x' and explicit 'x' differ both in messages and in the
// comparison at commit.
std::string architecture_text(const ImportArchitecture& a) {
    if (const auto* b = std::get_if<BuiltinArchitecture>(&a)) return "builtin architecture '" + b->id + "'";
    return "explicit architecture '" + std::get<ExplicitArchitecture>(a).text + "'";
}

bool is_builtin_id(std::string_view id) { return arch::find_builtin_descriptor(id) != nullptr; }

// Packs name their builtin architecture in general.architecture by its first GGUF name.
std::string_view gguf_architecture_name(const arch::BuiltinArchitectureDescriptor& d) {
    // A descriptor without GGUF names falls back to its model architecture.
    return d.gguf_architecture_names.empty() ? d.model_architecture : d.gguf_architecture_names.front();
}

// The architecture a written pack declares: builtin when vestral.model.architecture names one
// and general.architecture is the GGUF name the pack was prepared with.
ImportArchitecture declared_architecture(const std::optional<std::string>& general, const std::optional<std::string>& model,
                                         const ggml_runtime::PackMetadataMap& prepared) {
    // The comparison is with the prepared value, so a lost or altered general.architecture reads
    // back as explicit, or as '' when absent, and no longer matches a builtin request. In reverse,
    // an explicit import whose own metadata names a builtin model reads back as builtin and is
    // refused too.
    const auto it = prepared.find("general.architecture");
    const auto* expected = it == prepared.end() ? nullptr : std::get_if<std::string>(&it->second.v);
    if (model && is_builtin_id(*model) && expected && general == *expected) return BuiltinArchitecture{*model};
    return ExplicitArchitecture{general.value_or("")};
}

enum class Claim : std::uint8_t { Linked, Moved };

// The final name made for the temporary file, never over an existing entry: a second link, or
// where the file system has no links (FAT, exFAT) the temporary name moved there on the same terms.
std::expected<Claim, IoError> claim_final_name(const std::filesystem::path& tmp, const std::filesystem::path& final_path) {
    // link fails when the name is taken, where a plain rename would replace the file there.
    if (::link(tmp.c_str(), final_path.c_str()) == 0) return Claim::Linked;
    // Only the errors that mean links are unsupported lead to the move; others, EEXIST among them,
    // end the commit.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return std::unexpected(IoError::last());
    if (auto moved = move_file_without_replacing(tmp, final_path); !moved) return std::unexpected(moved.error());
    return Claim::Moved;
}

}  // namespace

// The exchange disarms the source, so of the two objects only the new one may unlink the file.
PreparedPack::PreparedPack(PreparedPack&& o) noexcept
    : architecture_(std::move(o.architecture_)), final_path_(std::move(o.final_path_)), temporary_path_(std::move(o.temporary_path_)),
      metadata_(std::move(o.metadata_)), contract_check_(o.contract_check_), armed_(std::exchange(o.armed_, false)) {}

PreparedPack::~PreparedPack() {
    // The pack is armed before anything is written, so there may be no file yet; the result of
    // unlink is ignored.
    if (armed_) ::unlink(temporary_path_.c_str());
}

std::expected<PreparedPack, ImportError> describe_imported_pack(const std::filesystem::path& destination, const ImportArchitecture& architecture,
                                                                const ggml_runtime::PackMetadataMap& metadata,
                                                                std::span<const arch::BuiltinArchitectureDescriptor> builtins) {
    struct stat st {};
    // lstat also counts a dangling symbolic link as an existing entry. This is the early refusal
    // only: a file that appears later is caught when the final name is claimed.
    if (::lstat(destination.c_str(), &st) == 0) return fail(K::DestinationExists, "import destination already exists: " + utf8_lossy_path(destination));
    const auto parent = destination.parent_path();
    const std::string name = destination.filename().native();
    // "pack.vstr" has no parent and "dir/" has no file name, so both are refused. The parent is
    // needed later for the temporary file and for the folder flush.
    if (parent.empty() || name.empty() || !is_valid_utf8(name)) {
        return fail(K::DestinationInvalid, fmt::format("import destination '{}' needs a parent folder and a UTF-8 file name", utf8_lossy_path(destination)));
    }
    ggml_runtime::PackMetadataMap standard;
    // Stays null for an explicit architecture, and commit then skips the contract check.
    arch::RuntimeContractCheck contract_check = nullptr;
    standard.emplace("vestral.package.version", PackMetadataValue{std::string("1")});
    if (const auto* b = std::get_if<BuiltinArchitecture>(&architecture)) {
        const arch::BuiltinArchitectureDescriptor* d = nullptr;
        for (const auto& candidate : builtins) {
            if (candidate.model_architecture == b->id) d = &candidate;
        }
        // The id must also be in the global inventory, because the read-back recognises builtins
        // there; otherwise the finished pack would count as explicit and be refused only at
        // commit.
        if (d == nullptr || !is_builtin_id(b->id)) return fail(K::UnknownArchitecture, "unknown builtin architecture '" + b->id + "'");
        // An importer must not write a pack its own runtime would refuse.
        if (d->runtime_contract_check == nullptr) {
            return fail(K::UnknownArchitecture, fmt::format("packs of builtin architecture '{}' cannot be verified by this build", b->id));
        }
        contract_check = d->runtime_contract_check;
        standard.emplace("general.architecture", PackMetadataValue{std::string(gguf_architecture_name(*d))});
        standard.emplace("vestral.model.family", PackMetadataValue{std::string(d->model_family)});
        standard.emplace("vestral.model.architecture", PackMetadataValue{std::string(d->model_architecture)});
        standard.emplace("vestral.audio.frontend", PackMetadataValue{std::string(d->audio_frontend_id)});
        standard.emplace("vestral.decode.policy", PackMetadataValue{std::string(d->decode_policy.id)});
        standard.emplace("vestral.tokenizer.id", PackMetadataValue{std::string(d->tokenizer_id)});
    } else {
        standard.emplace("general.architecture", PackMetadataValue{std::get<ExplicitArchitecture>(architecture).text});
    }
    for (const auto& [key, value] : metadata) {
        // Keys are reserved only if set above, so an explicit import may still supply, say,
        // vestral.model.family. The build commit is named separately because it joins the map
        // later, and only when the build has one.
        if (key == "vestral.build.commit" || standard.contains(key)) {
            return fail(K::ReservedKey, fmt::format("import metadata must not set the standard key '{}'", key));
        }
    }
    auto provenance = ggml_runtime::read_build_provenance();
    if (!provenance) return fail(K::ProvenanceInvalid, "gguf build provenance is invalid: " + provenance.error());
    if (*provenance) standard.emplace("vestral.build.commit", PackMetadataValue{**provenance});
    // A crashed import leaves its temporary pack behind; clear those of dead writers first, of this
    // destination only: the folder may hold files of others named alike.
    remove_files_of_dead_writers(parent, [&](std::string_view entry, bool is_folder) -> std::optional<long long> {
        if (is_folder) return std::nullopt;
        return temporary_name_writer_pid(entry, name, ".tmp");
    });
    PreparedPack prepared;
    prepared.architecture_ = architecture;
    prepared.final_path_ = destination;
    // Same folder as the destination, since neither a hard link nor a rename can cross file
    // systems.
    prepared.temporary_path_ = parent / temporary_file_name(name, prepared_counter.fetch_add(1) + 1);
    prepared.metadata_ = metadata;
    // merge keeps an entry that is already present, so the standard values win only because
    // clashing keys were refused above.
    prepared.metadata_.merge(standard);
    prepared.contract_check_ = contract_check;
    prepared.armed_ = true;
    return prepared;
}

std::expected<void, ImportError> write_prepared_pack(const PreparedPack& prepared, std::span<const ggml_runtime::GgufPackTensor> tensors) {
    // On failure the pack stays armed, and a partly written file goes when the caller drops it.
    // The message names the destination, not the temporary file.
    auto written = ggml_runtime::write_gguf_pack(prepared.temporary_path(), prepared.metadata(), tensors);
    if (!written) {
        return std::unexpected(ImportError{K::PackWriteFailed,
                                           fmt::format("could not write imported pack '{}': {}", utf8_lossy_path(prepared.final_path()), written.error().message),
                                           written.error().os_error});
    }
    return {};
}

// Taken by value, so each early return destroys the pack and with it the temporary file.
std::expected<ggml_runtime::RuntimeSource, ImportError> commit_imported_pack(PreparedPack prepared) {
    const auto& tmp = prepared.temporary_path();
    {
        // The data is flushed before the final name exists; otherwise a crash could leave that
        // name on incomplete contents. O_NOFOLLOW refuses a symbolic link at the temporary name.
        UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid() || ::fsync(fd.get()) != 0) {
            const IoError error = IoError::last();
            return std::unexpected(ImportError{K::SyncFailed, fmt::format("could not flush imported pack '{}': {}", utf8_lossy_path(tmp), error.to_string()), error.code});
        }
    }
    // The checks below read the file just written, not the metadata still in memory.
    auto source = ggml_runtime::open_runtime_source(tmp);
    if (!source) return fail(K::RuntimeSource, source.error().message);
    auto description = ggml_runtime::scan_gguf_pack_description(source->bytes());
    if (!description) return fail(K::Description, fmt::format("could not describe imported pack '{}': {}", utf8_lossy_path(tmp), description.error()));
    const ImportArchitecture declared =
        declared_architecture(description->value("general.architecture"), description->value("vestral.model.architecture"), prepared.metadata());
    const bool same = declared.index() == prepared.architecture().index() &&
                      architecture_text(declared) == architecture_text(prepared.architecture());
    if (!same) {
        return fail(K::ArchitectureMismatch, fmt::format("imported pack declares {} but {} was requested", architecture_text(declared),
                                                         architecture_text(prepared.architecture())));
    }
    if (prepared.contract_check_ != nullptr) {
        if (auto problem = prepared.contract_check_(*source)) {
            return fail(K::ContractRefused, "written VSTR pack failed its production verifier: " + *problem);
        }
    }
    auto claimed = claim_final_name(tmp, prepared.final_path());
    if (!claimed) {
        const IoError& error = claimed.error();
        return std::unexpected(ImportError{K::CommitFailed, fmt::format("could not commit imported pack '{}': {}", utf8_lossy_path(prepared.final_path()), error.to_string()), error.code});
    }
    // Disarmed as soon as the final name exists; the temporary name is dealt with below.
    prepared.armed_ = false;
    // Flushing the folder makes the new name durable. A failure is ignored, as the pack is already
    // in place.
    UniqueFd dir(::open(prepared.final_path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
    // After a link both names lead to the same file, so removing this one leaves the pack intact;
    // after a move it no longer exists.
    if (*claimed == Claim::Linked) ::unlink(tmp.c_str());
    // The source was opened under the temporary path, so it is returned under the final one.
    return source->rebound_to(prepared.final_path());
}

std::expected<ggml_runtime::RuntimeSource, ImportError> write_imported_pack(const std::filesystem::path& destination,
                                                                           const ImportArchitecture& architecture,
                                                                           const ggml_runtime::PackMetadataMap& metadata,
                                                                           std::span<const ggml_runtime::GgufPackTensor> tensors,
                                                                           std::span<const arch::BuiltinArchitectureDescriptor> builtins) {
    auto prepared = describe_imported_pack(destination, architecture, metadata, builtins);
    if (!prepared) return std::unexpected(prepared.error());
    // A failed write returns here, and the local pack deletes its temporary file; on success the
    // move into commit leaves it disarmed.
    if (auto w = write_prepared_pack(*prepared, tensors); !w) return std::unexpected(w.error());
    return commit_imported_pack(std::move(*prepared));
}

}  // namespace vestral::pack_import
