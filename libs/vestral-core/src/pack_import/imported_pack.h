#pragma once
// Writing an imported pack: the destination names a file only when it is complete, flushed,
// re-read as the architecture it claims and linked (moved, where the disk has no links) into place
// without replacing anything.
// The pack is written under ".{name}.vestral-write-{pid}-{counter}.tmp" beside the destination;
// temporary files left by processes that no longer run are removed when an import starts and
// when the kernel starts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "arch/architecture_descriptor.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"

namespace vestral::pack_import {

struct BuiltinArchitecture {
    std::string id;
};
struct ExplicitArchitecture {
    std::string text;
};
using ImportArchitecture = std::variant<BuiltinArchitecture, ExplicitArchitecture>;

struct ImportError {
    enum class Kind : std::uint8_t {
        DestinationExists, DestinationInvalid, ReservedKey, UnknownArchitecture, ProvenanceInvalid, PackWriteFailed,
        SyncFailed, RuntimeSource, Description, ArchitectureMismatch, ContractRefused, CommitFailed
    };
    Kind kind;
    std::string message;
    int os_error = 0;  // the system's reason of a PackWriteFailed, SyncFailed or CommitFailed, 0 when none
    const std::string& to_string() const { return message; }
};

// A pack prepared for writing; dropping it deletes the temporary file unless it was committed.
class PreparedPack {
public:
    PreparedPack(PreparedPack&&) noexcept;
    PreparedPack& operator=(PreparedPack&&) = delete;
    ~PreparedPack();

    const ImportArchitecture& architecture() const { return architecture_; }
    const std::filesystem::path& final_path() const { return final_path_; }
    const std::filesystem::path& temporary_path() const { return temporary_path_; }
    const ggml_runtime::PackMetadataMap& metadata() const { return metadata_; }

private:
    friend std::expected<PreparedPack, ImportError> describe_imported_pack(const std::filesystem::path&, const ImportArchitecture&,
                                                                           const ggml_runtime::PackMetadataMap&,
                                                                           std::span<const arch::BuiltinArchitectureDescriptor>);
    friend std::expected<ggml_runtime::RuntimeSource, ImportError> commit_imported_pack(PreparedPack);
    PreparedPack() = default;
    ImportArchitecture architecture_;
    std::filesystem::path final_path_;
    std::filesystem::path temporary_path_;
    ggml_runtime::PackMetadataMap metadata_;
    arch::RuntimeContractCheck contract_check_ = nullptr;  // set for a builtin architecture
    bool armed_ = false;
};

// `builtins` is the registry's descriptor table, consulted for a builtin architecture; a pack of
// a builtin architecture is exposed only once its runtime contract check accepts it.
std::expected<PreparedPack, ImportError> describe_imported_pack(const std::filesystem::path& destination, const ImportArchitecture& architecture,
                                                                const ggml_runtime::PackMetadataMap& metadata,
                                                                std::span<const arch::BuiltinArchitectureDescriptor> builtins);
std::expected<void, ImportError> write_prepared_pack(const PreparedPack& prepared, std::span<const ggml_runtime::GgufPackTensor> tensors);
std::expected<ggml_runtime::RuntimeSource, ImportError> commit_imported_pack(PreparedPack prepared);
std::expected<ggml_runtime::RuntimeSource, ImportError> write_imported_pack(const std::filesystem::path& destination,
                                                                           const ImportArchitecture& architecture,
                                                                           const ggml_runtime::PackMetadataMap& metadata,
                                                                           std::span<const ggml_runtime::GgufPackTensor> tensors,
                                                                           std::span<const arch::BuiltinArchitectureDescriptor> builtins);

}  // namespace vestral::pack_import
