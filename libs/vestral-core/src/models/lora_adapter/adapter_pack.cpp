/*
 * Opens a LoRA adapter pack, reads it into memory and checks that it belongs to a given base pack.
 * Opening yields a source, reading turns that source into a manifest plus one pair of matrices per
 * target, and validation compares the manifest with the base. Reading goes from cheap to costly:
 * header bounds, metadata, manifest, tensor index and only then tensor values, so a file of the
 * wrong kind is turned away before any matrix is loaded. Each refusal carries a kind for the
 * caller and a message that names the pack or the mismatch. Validation is a separate call, so a
 * pack that reads well is not yet known to fit a base.
 */
#include "models/lora_adapter/adapter_pack.h"

#include <memory>
#include <set>

#include <fmt/format.h>

#include "backend/content_object.h"
#include "common/first_failure.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "packs/gguf_header_quote.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_identity_checks.h"
#include "json/writer.h"

namespace vestral::lora {
namespace {

using AdapterKind = AdapterPackError::Kind;
using ggml_runtime::GgufMetadata;

std::unexpected<AdapterPackError> fail(AdapterKind kind, std::string message) { return std::unexpected(AdapterPackError{kind, std::move(message)}); }

std::unexpected<AdapterPackError> unreadable(std::string_view path, std::string_view inner) {
    return fail(AdapterKind::Unreadable, fmt::format("adapter pack '{}' could not be read: {}", path, inner));
}

// Some("…") or None, the debug form of an optional text.
std::string debug_optional(const std::string* value) {
    if (value == nullptr) return "None";
    std::string quoted;
    json::append_escaped(quoted, *value);
    return "Some(" + quoted + ")";
}

// Reads the manifest keys in order: the first refusal is kept, and no key is read after it.
struct ManifestReader {
    // Both are references, so the reader must not outlive the metadata and path it was made from.
    const GgufMetadata& metadata;
    const std::string& path;
    FirstFailure<AdapterPackError> f;

    AdapterPackError missing(std::string_view key) const {
        return {AdapterKind::MetadataMissingOrWrongType, fmt::format("adapter pack '{}' metadata key '{}' is missing or has the wrong type", path, key)};
    }
    AdapterPackError invalid(std::string_view key, std::string_view reason) const {
        return {AdapterKind::MetadataInvalid, fmt::format("adapter pack '{}' metadata key '{}' is invalid: {}", path, key, reason)};
    }
    // The key's value, or null once anything is refused (its absence included).
    template <class T>
    const T* need(std::string_view key) {
        // After a refusal the lookup is skipped and null comes back. That lets read() run straight
        // down without early returns: each check on a value is guarded by its pointer and drops
        // out by itself.
        const T* v = f.ok() ? ggml_runtime::find_metadata_value<T>(metadata, key) : nullptr;
        // The lookup gives null for an absent key and for one of another type alike, which is why
        // the message names both.
        if (f.ok() && v == nullptr) f.fail(missing(key));
        return v;
    }
    const std::string* non_empty(std::string_view key, std::string_view reason) {
        const auto* s = need<std::string>(key);
        // A value of blanks only counts as empty, but the value handed back is the original,
        // untrimmed one.
        if (s && trim_unicode_whitespace(*s).empty()) f.fail(invalid(key, reason));
        // Gives null after its own refusal too, so a non-null result means the value has passed.
        return f.ok() ? s : nullptr;
    }
    const std::uint32_t* positive(std::string_view key, std::string_view reason) {
        const auto* v = need<std::uint32_t>(key);
        if (v && *v == 0) f.fail(invalid(key, reason));
        return f.ok() ? v : nullptr;
    }

    std::expected<AdapterManifest, AdapterPackError> read() {
        // Looked up without need(), so that a file lacking this key is reported as not being an
        // adapter pack and not as an adapter pack with a missing key.
        const auto* kind = ggml_runtime::metadata_string_value(metadata, "vestral.package.kind");
        if (kind == nullptr || *kind != "adapter-pack") {
            f.fail({AdapterKind::NotAnAdapterPack, fmt::format("'{}' is not an adapter pack: metadata key '{}' must be '{}', got {}", path, "vestral.package.kind",
                                                               "adapter-pack", debug_optional(kind))});
        }
        const auto* version = need<std::uint32_t>("vestral.adapter.version");
        if (version && *version != 1) f.fail({AdapterKind::UnsupportedVersion, fmt::format("adapter pack '{}' has unsupported adapter version {} (supported: 1)", path, *version)});
        const auto* method = need<std::string>("vestral.adapter.method");
        if (method && *method != "lora") f.fail(invalid("vestral.adapter.method", fmt::format("unsupported adapter method '{}' (supported: lora)", *method)));
        const auto* id = non_empty("vestral.adapter.id", "adapter id must be non-empty");
        const auto* base = non_empty("vestral.adapter.base.model_id", "base model id must be non-empty");
        const auto* sha = need<std::string>("vestral.adapter.base.pack_sha256");
        if (sha) {
            // Only the form of the digest is checked here; the text is kept as written. Comparison
            // with the base's digest happens in validate_adapter_against_base.
            if (auto d = backend::parse_sha256_hex_digest("vestral.adapter.base.pack_sha256", *sha); !d) f.fail(invalid("vestral.adapter.base.pack_sha256", d.error()));
        }
        const auto* rank = positive("vestral.adapter.rank", "rank must be > 0");
        const auto* alpha = positive("vestral.adapter.alpha", "alpha must be > 0");
        const auto* dtype = need<std::string>("vestral.adapter.dtype");
        if (dtype && *dtype != "f16" && *dtype != "f32") {
            f.fail({AdapterKind::UnsupportedDtype, fmt::format("adapter pack '{}' has unsupported dtype '{}' (supported: f16, f32)", path, *dtype)});
        }
        const auto* min_version = need<std::string>("vestral.adapter.min_vestral_version");
        if (min_version) {
            // Only checks that the text is a version triple. Whether this engine is new enough is
            // decided during validation against the base.
            if (auto v = ggml_runtime::parse_semver_triple(*min_version); !v) f.fail(invalid("vestral.adapter.min_vestral_version", v.error()));
        }
        const auto* targets = need<std::vector<std::string>>("vestral.adapter.target_tensors");
        if (targets && targets->empty()) f.fail({AdapterKind::NoTargets, fmt::format("adapter pack '{}' declares no target tensors", path)});
        // The limit is applied before the names are walked, so the duplicate scan and the later
        // tensor reads are bounded by kMaxLoraTargets.
        if (targets && targets->size() > kMaxLoraTargets) {
            f.fail({AdapterKind::LimitExceeded, fmt::format("adapter pack '{}' exceeds the {} limit: declared {}, maximum {}", path, "LoRA target count",
                                                            targets->size(), kMaxLoraTargets)});
        }
        // The set holds views into the strings of the metadata, which live longer than this
        // function, so no name is copied.
        std::set<std::string_view> seen;
        for (std::size_t i = 0; targets && f.ok() && i < targets->size(); ++i) {
            const std::string& t = (*targets)[i];
            // insert reports false for a name already present, so of "x", "y", "x" the third is
            // refused. Names are compared exactly, including case.
            if (!seen.insert(t).second) f.fail({AdapterKind::DuplicateTarget, fmt::format("adapter pack '{}' declares duplicate target tensor '{}'", path, t)});
        }
        // Past this point every pointer above is non-null, since a missing value would have been
        // recorded as a refusal. The dereferences below depend on this check.
        if (!f.ok()) return f.failure();
        return AdapterManifest{.id = *id, .base_model_id = *base, .base_pack_sha256 = *sha, .target_tensors = *targets, .min_version = *min_version,
                               .version = *version, .rank = *rank, .alpha = *alpha, .dtype = *dtype == "f16" ? AdapterDtype::F16 : AdapterDtype::F32};
    }
};

struct TensorValues {
    std::vector<float> values;
    // Kept next to the values because the rank check and the layer widths are taken from it after
    // the read.
    std::vector<std::uint64_t> dims;
};

std::expected<TensorValues, AdapterPackError> read_adapter_tensor(const std::string& path, const ggml_runtime::GgufTensorReader& reader,
                                                                 std::string_view name, AdapterDtype dtype) {
    const auto* e = ggml_runtime::find_gguf_tensor_entry(*reader.index, name);
    // The name is the target with its suffix added, so a target declared in the manifest without
    // both of its matrices ends here.
    if (e == nullptr) return fail(AdapterKind::MissingTensor, fmt::format("adapter pack '{}' is missing adapter tensor '{}'", path, name));
    const auto shape_error = [&](std::string_view reason) {
        return fail(AdapterKind::InvalidTensorShape, fmt::format("adapter tensor '{}' in '{}' has invalid shape {}: {}", name, path, ggml_runtime::format_dims(e->dims), reason));
    };
    if (e->dims.size() != 2) return shape_error("adapter tensors must be rank-2");
    // The rank-2 test comes first, which makes both index accesses valid.
    if (e->dims[0] == 0 || e->dims[1] == 0) return shape_error("adapter tensor dims must be > 0");
    // These are ggml's type numbers, 1 for F16 and 0 for F32. The storage type has to equal the
    // declared one, so an f32 tensor in an f16 pack is refused and not converted.
    const std::uint32_t wanted = dtype == AdapterDtype::F16 ? 1 : 0;
    if (e->ggml_type != wanted) {
        return fail(AdapterKind::TensorDtypeMismatch, fmt::format("adapter tensor '{}' in '{}' is stored as ggml type {} but the manifest declares dtype '{}'", name, path,
                                                        e->type_name, dtype == AdapterDtype::F16 ? "f16" : "f32"));
    }
    // The shape asked for is the tensor's own, already checked above. Values come back as 32-bit
    // floats for either dtype, so an f16 pack takes about twice its stored size in memory.
    auto values = ggml_runtime::read_gguf_tensor_values(reader, name, e->dims);
    if (!values) return unreadable(path, values.error().message);
    return TensorValues{std::move(*values), e->dims};
}

}  // namespace

std::expected<ggml_runtime::RuntimeSource, AdapterPackError> open_adapter_pack(const std::filesystem::path& path) {
    const std::string ext = path.extension().native();
    // The comparison is exact, so "voice.v2.vadp" passes while "voice.VADP" does not. A file named
    // just ".vadp" has no extension by the rules of std::filesystem and is refused too.
    if (ext != ".vadp" || !is_valid_utf8(ext)) return fail(AdapterKind::WrongExtension, fmt::format("adapter pack '{}' must use the .vadp extension", path.string()));
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return unreadable(path.string(), source.error().message);
    // Callers get the snapshot and not the source opened above, so later reads of the pack go
    // through it.
    auto snapshot = ggml_runtime::snapshot_runtime_source(*source, ggml_runtime::runtime_source_content_id(*source));
    if (!snapshot) return unreadable(path.string(), snapshot.error().message);
    return std::move(*snapshot);
}

std::expected<AdapterPack, AdapterPackError> read_adapter_pack(const ggml_runtime::RuntimeSource& source) {
    const std::string path = source.path_text();
    // The header is measured before the metadata is parsed. Going over a capacity and being
    // malformed are kept apart, because only the first has a declared amount and a maximum to
    // report.
    auto quote = ggml_runtime::quote_bounded_gguf_header(source.bytes());
    if (!quote) {
        const auto& q = quote.error();
        if (q.kind == ggml_runtime::GgufHeaderQuoteError::Kind::Capacity) {
            return fail(AdapterKind::LimitExceeded, fmt::format("adapter pack '{}' exceeds the {} limit: declared {}, maximum {}", path, q.label, q.declared, q.maximum));
        }
        return fail(AdapterKind::InvalidHeader, fmt::format("adapter pack '{}' has an invalid GGUF header: {}", path, q.detail));
    }
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(path, source.bytes(), kAdapterParseLimits);
    if (!metadata) return unreadable(path, metadata.error().message);
    // The manifest is read before the tensor index, so an ordinary model file is reported as not
    // an adapter pack without its tensors being looked at.
    auto manifest = ManifestReader{*metadata, path}.read();
    if (!manifest) return std::unexpected(manifest.error());
    auto index = ggml_runtime::parse_gguf_tensor_index(source, kAdapterParseLimits);
    if (!index) return unreadable(path, index.error().message);
    // The index moves into shared ownership here; read_adapter_tensor looks names up through the
    // reader.
    auto reader = ggml_runtime::new_gguf_tensor_reader(source, *metadata, std::make_shared<ggml_runtime::GgufTensorIndex>(std::move(*index)));
    if (!reader) return unreadable(path, reader.error().message);
    AdapterPack pack;
    pack.path = path;
    FirstFailure<AdapterPackError> f;
    // Targets are loaded in manifest order, and the first failure ends the loop.
    for (std::size_t i = 0; i < manifest->target_tensors.size() && f.ok(); ++i) {
        const std::string& target = manifest->target_tensors[i];
        // After a failure the result is an empty TensorValues with no dims, so each access to dims
        // below is guarded by f.ok().
        TensorValues a = f.then([&] { return read_adapter_tensor(path, *reader, target + ".lora_a", manifest->dtype); });
        TensorValues b = f.then([&] { return read_adapter_tensor(path, *reader, target + ".lora_b", manifest->dtype); });
        // The two matrices must meet at the manifest's rank: with rank 8, an input width of 1024
        // and an output width of 512, A is [1024, 8] and B is [8, 512]. A swapped A, [8, 1024],
        // fails because its second dimension is 1024.
        if (f.ok() && a.dims[1] != manifest->rank) {
            f.fail({AdapterKind::InvalidTensorShape, fmt::format("adapter tensor '{}' in '{}' has invalid shape {}: ne1 must equal manifest rank {} (A is [input_dim, rank])",
                                                                 target + ".lora_a", path, ggml_runtime::format_dims(a.dims), manifest->rank)});
        }
        if (f.ok() && b.dims[0] != manifest->rank) {
            f.fail({AdapterKind::InvalidTensorShape, fmt::format("adapter tensor '{}' in '{}' has invalid shape {}: ne0 must equal manifest rank {} (B is [rank, output_dim])",
                                                                 target + ".lora_b", path, ggml_runtime::format_dims(b.dims), manifest->rank)});
        }
        // Only the value vectors are moved, so the dims can still be read in the same expression.
        // For the example above they give input 1024, output 512 and rank 8.
        if (f.ok()) pack.targets.push_back({target, std::move(a.values), std::move(b.values), a.dims[0], b.dims[1], a.dims[1]});
    }
    if (!f.ok()) return f.failure();
    // The digest is the source's own content id and must be in SHA-256 form; a pack whose id has
    // another form is refused even though its tensors were read.
    auto digest = ggml_runtime::require_sha256_content_id(ggml_runtime::runtime_source_content_id(source));
    if (!digest) return unreadable(path, digest.error());
    pack.content_digest = std::move(*digest);
    // Moved last because the loop above still uses the manifest's targets, dtype and rank.
    pack.manifest = std::move(*manifest);
    return pack;
}

std::expected<void, AdapterPackError> validate_adapter_against_base(const AdapterPack& pack, const ggml_runtime::RuntimeSource& base,
                                                                    const GgufMetadata& base_metadata) {
    const AdapterManifest& m = pack.manifest;
    // The checks go from engine version to model id to digest, and the first mismatch is the one
    // reported. They compare identity only; the target names and matrix shapes are not looked up
    // in the base here.
    if (!ggml_runtime::engine_meets_min_version(m.min_version)) {
        return fail(AdapterKind::EngineTooOld, fmt::format("adapter requires Vestral version >= {} but this build is {} (fail-closed)", m.min_version, ggml_runtime::kEngineVersion));
    }
    const std::string base_path = base.path_text();
    const auto* model_id = ggml_runtime::metadata_string_value(base_metadata, "vestral.model.id");
    // A base without a model id counts as a mismatch, shown as None in the message.
    if (model_id == nullptr || *model_id != m.base_model_id) {
        return fail(AdapterKind::BaseModelIdMismatch, fmt::format("adapter base model id mismatch (fail-closed): adapter is bound to base model id '{}' but installed base pack '{}' has model id {}",
                                                        m.base_model_id, base_path, debug_optional(model_id)));
    }
    // The model id alone can't tell two builds of the same model apart, so the base's content
    // digest has to match as well. A base whose content id is not a SHA-256 can't be compared and
    // is refused.
    auto digest = ggml_runtime::require_sha256_content_id(ggml_runtime::runtime_source_content_id(base));
    if (!digest) {
        return fail(AdapterKind::BaseUnreadable, fmt::format("base pack '{}' for adapter validation could not be read: adapter pack '{}' could not be read: {}", base_path,
                                                   base_path, digest.error()));
    }
    // Hex digits compare without regard to case: an upper-case base id is a valid content id.
    if (to_ascii_lower(*digest) != to_ascii_lower(m.base_pack_sha256)) {
        return fail(AdapterKind::BaseSha256Mismatch, fmt::format("adapter base pack sha256 mismatch (fail-closed): adapter is bound to base pack sha256 '{}' but installed base pack '{}' has sha256 '{}'",
                                                       m.base_pack_sha256, base_path, *digest));
    }
    return {};
}

}  // namespace vestral::lora
