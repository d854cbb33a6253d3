#include "pack_import/local_path_import.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "arch/builtin_inventory.h"
#include "backend/pull_error.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/utf8_lossy.h"
#include "json/reader.h"
#include "json/record.h"
#include "model_store/selection_lock.h"
#include "model_store/store_commit.h"
#include "pack_import/checkpoint_importer.h"
#include "pack_import/dead_writer_files.h"
#include "pack_import/imported_pack.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/source_file_copy.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::pack_import {

namespace {

namespace fs = std::filesystem;
using PathKind = LocalPathImportError::Kind;

std::unexpected<LocalPathImportError> bad_input(std::string message) { return std::unexpected(LocalPathImportError{PathKind::BadInput, std::move(message)}); }

// A disk that filled under `dir` while the import wrote there: `message` carries the system's reason.
std::unexpected<LocalPathImportError> no_space(const fs::path& dir, std::string_view message) {
    return std::unexpected(LocalPathImportError{PathKind::NoSpace, backend::insufficient_disk_space_text(dir, message)});
}

std::atomic<std::uint64_t> staged_counter{0};

// A staging name inside the models directory that the store listing never reads.
fs::path staging_path(const fs::path& models_dir) {
    return models_dir / temporary_file_name(kLocalImportBase, staged_counter.fetch_add(1) + 1, ".vstr");
}

// Removes the staged file unless it was handed to the store.
struct StagedFile {
    fs::path path;
    ~StagedFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// A refusal of the store's copy of a pack file, told of the file the user named.
std::unexpected<LocalPathImportError> told_of_source(LocalPathImportError error, const fs::path& copy, const fs::path& source) {
    const std::string from = utf8_lossy_path(copy);
    const std::string to = utf8_lossy_path(source);
    for (auto at = error.message.find(from); at != std::string::npos; at = error.message.find(from, at + to.size())) {
        error.message.replace(at, from.size(), to);
    }
    return std::unexpected(std::move(error));
}

struct ModelTypeJson {
    std::string model_type;
    static constexpr auto json_record = json::record("ModelTypeJson", json::lenient, json::field("model_type", &ModelTypeJson::model_type));
};

// The quantization a pack's weights carry, by the strongest block type it holds.
std::string pack_quant_label(const ggml_runtime::GgufTensorIndex& index) {
    bool has[31] = {};
    for (const auto& t : index.tensors()) {
        if (t.ggml_type < 31) has[t.ggml_type] = true;
    }
    if (has[11]) return "q3_k";
    if (has[12]) return "q4_k";
    if (has[8]) return "q8_0";
    return has[1] ? "f16" : "f32";
}

}  // namespace

std::expected<CheckedPackFile, LocalPathImportError> check_pack_file(const fs::path& path) {
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return bad_input(source.error().message);
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return bad_input(metadata.error().message);
    auto index = ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return bad_input(index.error().message);
    if (auto refused = ggml_runtime::check_declared_layer_counts(*metadata, *index)) return bad_input(std::move(*refused));
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (const auto* s = ggml_runtime::metadata_string_value(*metadata, key)) return *s;
        return std::nullopt;
    };
    const auto architecture = text("vestral.model.architecture");
    const auto* descriptor = architecture ? arch::find_builtin_descriptor(*architecture) : nullptr;
    if (!descriptor) {
        // Speaker, punctuation and alignment packs are known by their general.architecture.
        auto auxiliary = check_auxiliary_pack_file(*metadata, *index);
        if (!auxiliary) return bad_input(fmt::format("'{}' is not a model pack of a known architecture", utf8_lossy_path(path)));
        if (*auxiliary) return bad_input(**auxiliary);
        return CheckedPackFile{text("vestral.model.id"), pack_quant_label(*index)};
    }
    if (!descriptor->runtime_contract_check) {
        return bad_input(fmt::format("model packs of architecture '{}' cannot be checked by this build", descriptor->model_architecture));
    }
    if (auto problem = descriptor->runtime_contract_check(*source)) return bad_input(*problem);
    return CheckedPackFile{text("vestral.model.id"), pack_quant_label(*index)};
}

std::string_view model_id_origin_name(ModelIdOrigin origin) {
    switch (origin) {
        case ModelIdOrigin::Requested: return "requested";
        case ModelIdOrigin::Pack: return "pack";
        case ModelIdOrigin::Derived: return "derived";
    }
    return {};
}

namespace {

// A folder or file name as an id: letters, digits, '.', '_' and '-' kept, any other run of
// characters one '-', the ends trimmed of separators; "model" when nothing is left. At most
// `max_size` characters: the id names a folder of the store, and a folder's name may already
// be as long as a name can be.
std::string id_stem(std::string_view name, std::size_t max_size) {
    std::string out;
    for (char c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (kept) {
            out += c;
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    const auto first = out.find_first_not_of(".-_");
    if (first == std::string::npos) return "model";
    out = out.substr(first, max_size);
    return out.substr(0, out.find_last_not_of(".-_") + 1);
}

// A requested id names one store folder (the safe-path check refuses what the pull's ':' or
// another platform could not take).
std::expected<void, LocalPathImportError> check_requested_id(std::string_view id) {
    if (auto named = model_store::check_store_name("model id", id); !named) return bad_input(std::move(named.error()));
    return {};
}

std::expected<void, LocalPathImportError> check_free_space(const fs::path& dir, std::uintmax_t needed) {
    std::error_code ec;
    const auto space = fs::space(dir, ec);
    if (ec) return std::unexpected(LocalPathImportError{PathKind::Store, fmt::format("could not measure free space under '{}': {}", utf8_lossy_path(dir), ec.message())});
    if (space.available < needed) {
        return std::unexpected(LocalPathImportError{
            PathKind::NoSpace, fmt::format("Insufficient free disk space under '{}': need {} bytes, available {} bytes", utf8_lossy_path(dir), needed, space.available)});
    }
    return {};
}

// The pack records `package_id` as its model id and the folder's `name` as its source.
std::expected<void, LocalPathImportError> convert_folder(const fs::path& folder, const fs::path& output, const std::string& package_id,
                                                         const std::string& name) {
    const auto importers = builtin_checkpoint_importers();
    // A folder known by its files, else the model type of config.json, or an importer that
    // recognises that document, decides which importer reads the rest.
    auto importer = std::ranges::find_if(importers, [&](const auto& i) { return i.claims_folder && i.claims_folder(folder); });
    fs::path config_path;
    std::string config;
    if (importer == importers.end()) {
        config_path = folder / "config.json";
        auto bytes = read_file(config_path);
        if (!bytes) return bad_input(LocalSourceImportError::io(config_path, bytes.error()).message);
        config = std::move(*bytes);
        importer = std::ranges::find_if(importers, [&](const auto& i) { return i.claims && i.claims(config); });
    }
    if (importer == importers.end()) {
        // The model type is read leniently, past whatever else the document holds: a document that
        // does not parse (nested too deep, say) is refused as such, not for its model type.
        if (auto whole = json::parse(config); !whole) return bad_input(LocalSourceImportError::json(config_path, whole.error()).message);
        auto kind = json::from_text<ModelTypeJson>(config);
        if (!kind) return bad_input(LocalSourceImportError::json(config_path, kind.error()).message);
        importer = std::ranges::find_if(importers, [&](const auto& i) { return !i.claims && !i.claims_folder && equals_ignore_ascii_case(kind->model_type, i.model_type);
        });
        if (importer == importers.end()) return bad_input(fmt::format("no importer for model_type '{}' yet", kind->model_type));
    }
    LocalSourceConverterRequest request;
    request.package_id = package_id;
    request.source_root = folder;
    request.output_path = output;
    request.source_name = "local:" + name;
    request.source_revision = "local";
    request.license_name = "unspecified";
    request.license_source = "unspecified";
    auto converted = importer->convert(config_path, config, std::move(request));
    using SK = LocalSourceImportError::Kind;
    if (!converted && converted.error().kind == SK::NoSpace) return no_space(output.parent_path(), converted.error().message);
    if (!converted && converted.error().kind == SK::WriteFailed) return std::unexpected(LocalPathImportError{PathKind::Store, std::move(converted.error().message)});
    if (!converted) return bad_input(std::move(converted.error().message));
    return {};
}

}  // namespace

std::expected<LocalImport, LocalPathImportError> import_local_path_into_store(const fs::path& models_dir, const fs::path& path,
                                                                              const LocalImportNames& names,
                                                                              const std::optional<fs::path>& selection_home) {
    // A relative path would name a file under whatever folder the kernel happens to run in.
    if (!path.is_absolute()) return bad_input(fmt::format("local import path '{}' must be absolute", utf8_lossy_path(path)));
    // The system would open only what comes before it.
    if (path.native().find('\0') != std::string::npos) return bad_input("local import path must not contain a NUL character");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return bad_input(fmt::format("local import path '{}' does not exist", utf8_lossy_path(path)));
    if (S_ISLNK(st.st_mode)) return bad_input(fmt::format("local import path '{}' is a symbolic link", utf8_lossy_path(path)));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return bad_input(fmt::format("local import path '{}' is neither a folder nor a file", utf8_lossy_path(path)));
    if (names.model_id) {
        if (auto ok = check_requested_id(*names.model_id); !ok) return std::unexpected(ok.error());
    }
    if (names.display_name && names.display_name->empty()) return bad_input("display_name must not be empty");
    const bool is_file = S_ISREG(st.st_mode);
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) {
        std::string message = fmt::format("could not create models directory '{}': {}", utf8_lossy_path(models_dir), ec.message());
        if (is_disk_full(ec.value())) return no_space(models_dir, message);
        return std::unexpected(LocalPathImportError{PathKind::Store, std::move(message)});
    }
    const fs::path normal = path.lexically_normal();
    const std::string name = (normal.has_filename() ? normal.filename() : normal.parent_path().filename()).string();
    // An import killed before its commit leaves its staged pack behind.
    remove_store_temporaries_of_dead_writers(models_dir);
    StagedFile staged{staging_path(models_dir)};
    if (S_ISDIR(st.st_mode)) {
        // A requested id is the pack's own; otherwise the pack carries the folder's name.
        if (auto converted = convert_folder(path, staged.path, names.model_id.value_or(name), name); !converted) return std::unexpected(converted.error());
    } else {
        // Checked as the store's private copy only, never mapped where it lies: another program may
        // cut the user's file short meanwhile, and a mapped page past its new end ends the process.
        if (auto room = check_free_space(models_dir, static_cast<std::uintmax_t>(st.st_size)); !room) return std::unexpected(room.error());
        auto source = open_copy_source(path);
        auto copied = source ? copy_to_private_file(*source, staged.path) : std::unexpected(SourceCopyError{source.error()});
        if (!copied && copied.error().changed) return bad_input(fmt::format("'{}' changed while it was being imported", utf8_lossy_path(path)));
        if (!copied) {
            const IoError& error = copied.error().io;
            const std::string why = error.code != 0 ? std::error_code(error.code, std::generic_category()).message() : error.message;
            const std::string message = fmt::format("could not copy '{}': {}", utf8_lossy_path(path), why);
            if (is_disk_full(error.code)) return no_space(models_dir, message);
            return bad_input(message);
        }
    }
    // The pack is checked as the store keeps it.
    auto checked = check_pack_file(staged.path);
    if (!checked && is_file) return told_of_source(std::move(checked.error()), staged.path, path);
    if (!checked) return std::unexpected(checked.error());
    auto digest = sha256_of_regular_file(staged.path);
    if (!digest) return std::unexpected(LocalPathImportError{PathKind::Store, fmt::format("could not read the staged pack: {}", digest.error().to_string())});
    LocalImport out;
    std::string model_id, shown_as;
    if (names.model_id) {
        model_id = shown_as = *names.model_id;
        out.model_id_origin = ModelIdOrigin::Requested;
    } else if (checked->model_id && is_file) {
        model_id = shown_as = *checked->model_id;
        out.model_id_origin = ModelIdOrigin::Pack;
    } else {
        // The user knows the model by its folder's (or file's) name; the digest only keeps it apart.
        shown_as = is_file ? fs::path(name).stem().string() : name;
        constexpr std::size_t kDigestPart = 8;
        model_id = fmt::format("{}-{}", id_stem(shown_as, NAME_MAX - 1 - kDigestPart), digest->hex.substr(0, kDigestPart));
        out.model_id_origin = ModelIdOrigin::Derived;
    }
    model_store::InstalledPack record;
    record.model_id = model_id;
    record.display_name = names.display_name.value_or(shown_as);
    record.quant = checked->quant;
    record.suffix = checked->quant;
    record.pull = fmt::format("{}:{}", model_id, checked->quant);
    record.filename = fmt::format("{}-{}.vstr", model_id, checked->quant);
    record.hf_revision = "local";
    record.installed_at_unix_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    record.source = "local:" + name;
    std::optional<model_store::DefaultSelectionLock> selection_lock;
    if (selection_home) {
        auto lock = model_store::lock_default_selection(*selection_home);
        if (!lock && lock.error().is_disk_full()) return no_space(*selection_home, lock.error().to_string());
        if (!lock) return std::unexpected(LocalPathImportError{PathKind::Store, lock.error().to_string()});
        selection_lock.emplace(std::move(*lock));
    }
    auto committed = model_store::commit_pack_to_store(models_dir, staged.path, std::move(record), std::move(digest->hex));
    if (!committed) {
        if (is_disk_full(committed.error().os_error)) return no_space(models_dir, committed.error().message);
        using CK = model_store::StoreCommitError::Kind;
        const PathKind kind = committed.error().kind == CK::Conflict ? PathKind::Conflict : committed.error().kind == CK::InvalidRecord ? PathKind::BadInput : PathKind::Store;
        return std::unexpected(LocalPathImportError{kind, committed.error().message});
    }
    staged.path.clear();
    out.installed = std::move(*committed);
    return out;
}

}  // namespace vestral::pack_import
