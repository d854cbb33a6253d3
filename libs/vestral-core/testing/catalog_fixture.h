/*
 * Builds matching catalog values in memory, plus a JSON text of the same model, for tests to
 * alter. The parts agree through shared constants: the approval cell names the model's id, quant
 * and pack digest, and the backend's target and plugin digest. valid_catalog joins the model and
 * the Cuda backend, while valid_approvals is separate and has to be passed along by the test that
 * needs it. Each builder returns a fresh value, so an edit in one test does not reach another.
 */
#pragma once
// A small catalog that passes every load-time rule: one model with one pack, and one backend
// pack of each accelerator vendor. Tests break one value at a time.
#include <fmt/format.h>

#include <string>

#include "backend/catalog_backend.h"
#include "catalog/model_catalog.h"

namespace vestral::catalog::fixture {

// Each constant repeats one letter, a different one for each, so a digest compared with the wrong
// field shows up as a mismatch. The lengths are those of a hex commit id (40) and a hex SHA-256
// (64).
inline const std::string kRevision(40, 'a');
inline const std::string kDigest(64, 'b');
inline const std::string kPluginDigest(64, 'c');
inline const std::string kBinaryDigest(64, 'd');

// Several fields repeat one another and have to change together: recommended_quant equals the
// quant's name, pull_recommended equals its pull, and the url contains hf_revision and ends in the
// filename.
inline CatalogModel valid_model() {
    CatalogModel m;
    m.id = "moonshine-tiny";
    m.kind = CatalogModelKind::AsrModel;
    m.display_name = "Moonshine Tiny";
    m.family = "moonshine";
    m.size = "tiny";
    m.languages = {"en"};
    m.license = "MIT";
    m.license_url = "https://example.org/license";
    m.license_class = CatalogLicenseClass::Permissive;
    m.hf_repo = "Vestral/moonshine-tiny";
    m.hf_revision = kRevision;
    m.min_cli_version = "0.1.0";
    m.recommended_quant = "q8_0";
    m.pull_recommended = "moonshine-tiny:q8";
    m.quants = {CatalogQuant{
        .quant = "q8_0",
        .suffix = "q8",
        .pull = "moonshine-tiny:q8",
        .filename = "moonshine-tiny-q8.vstr",
        .url = "https://huggingface.co/Vestral/moonshine-tiny/resolve/" + kRevision + "/moonshine-tiny-q8.vstr",
        .sha256 = kDigest,
        .size_bytes = 5,
    }};
    return m;
}

// The valid model as a catalog document's JSON at `catalog_url`: `tag` (its generated_at) keeps
// documents apart, `is_public` false marks a staged entry.
inline std::string catalog_json(const std::string& catalog_url, const std::string& tag, bool is_public = true, int schema_version = 1) {
    // Doubled braces come out as single ones; the seven bare pairs take the arguments in order,
    // with kRevision used twice, for hf_revision and inside the url. The strings go in unescaped,
    // so a quote or backslash in `tag` or `catalog_url` would break the JSON.
    return fmt::format(
        R"({{"schema_version":{},"generated_at":"{}","catalog_url":"{}","models":[{{"id":"moonshine-tiny",)"
        R"("display_name":"Moonshine Tiny","family":"moonshine","size":"tiny","languages":["en"],"license":"MIT",)"
        R"("license_url":"https://x/l","license_class":"permissive","hf_repo":"Vestral/moonshine-tiny",)"
        R"("hf_revision":"{}","public":{},"min_cli_version":"0.1.0","recommended_quant":"q8_0",)"
        R"("pull_recommended":"moonshine-tiny:q8","quants":[{{"quant":"q8_0","suffix":"q8",)"
        R"("pull":"moonshine-tiny:q8","filename":"moonshine-tiny-q8.vstr",)"
        R"("url":"https://huggingface.co/Vestral/moonshine-tiny/resolve/{}/moonshine-tiny-q8.vstr",)"
        R"("mirrors":[],"sha256":"{}","size_bytes":5}}]}}]}})",
        schema_version, tag, catalog_url, kRevision, is_public ? "true" : "false", kRevision, kDigest);
}

// Languages is the union of the source and target lists. The id and quants stay those of
// valid_model, so a catalog holding both needs a new id for one of them.
inline CatalogModel translation_model() {
    CatalogModel m = valid_model();
    m.kind = CatalogModelKind::TranslationModel;
    m.languages = {"en", "zh", "ja"};
    m.source_langs = {"en"};
    m.target_langs = {"zh", "ja"};
    return m;
}

// Only the vendor and the targets follow the argument. The id, display name and plugin file are
// the same for each vendor, so a test that lists two backends has to rename one.
inline backend::CatalogBackend valid_backend(backend::BackendVendor vendor = backend::BackendVendor::Cuda) {
    backend::CatalogBackend b;
    b.id = "cuda-12";
    b.vendor = vendor;
    b.version = "0.1.37";
    b.display_name = "CUDA 12";
    b.min_cli_version = "0.1.0";
    // Targets are written in the vendor's own form, sm_86 for Cuda and gfx1100 for Hip; another
    // vendor leaves the list as default-constructed.
    if (vendor == backend::BackendVendor::Cuda) b.targets = {"sm_86"};
    if (vendor == backend::BackendVendor::Hip) b.targets = {"gfx1100"};
    b.host_abi = backend::BackendHostAbi{
        .schema_version = 3,
        .fingerprint = std::string(64, 'e'),
        .target = "x86_64-unknown-linux-gnu",
        .crt = "glibc",
        .toolchain = "gcc-12",
        .compile_flags_sha256 = std::string(64, 'E'),
        .ggml_backend_api_version = 3,
        .ggml_revision = "abc123",
        .ggml_headers_sha256 = kDigest,
        .vestral_ffi_sha256 = kDigest,
        .vestral_extension_sha256 = kDigest,
    };
    b.files = {CatalogBackendFile{.filename = "ggml-cuda.so",
                                  .url = "https://example.org/ggml-cuda.so",
                                  .sha256 = kPluginDigest,
                                  .size_bytes = 7,
                                  .role = BackendFileRole::Plugin}};
    return b;
}

// The cell describes valid_model on valid_backend: pack_content_sha256 is the quant's sha256,
// device_target is the Cuda target and plugin_sha256 is the plugin file's. Changing one of these
// in the model or backend alone leaves the cell pointing at something else.
inline CatalogExecutionApprovalCell valid_cell() {
    return CatalogExecutionApprovalCell{
        .pack_content_sha256 = kDigest,
        .family = "moonshine",
        .model_id = "moonshine-tiny",
        .quant = "q8_0",
        .topology = "encoder-decoder",
        .provider = ApprovalProvider::Cuda,
        .device_target = "sm_86",
        .placement = ApprovalPlacement::FullDevice,
        .output_plan = ApprovalOutputPlan::FullLogits,
        .reuse_mode = ApprovalReuseMode::ReusableGraph,
        .capture_mode = ApprovalCaptureMode::Disabled,
        .scheduler_mode = ApprovalSchedulerMode::Enabled,
        .evidence_revision = 1,
        .activation_modes = {ApprovalActivationMode::Auto, ApprovalActivationMode::Explicit},
        .plugin_sha256 = kPluginDigest,
        .decision = ApprovalDecision::Activatable,
    };
}

// Holds the single cell above; binary_sha256 is kBinaryDigest, which a test can name as the digest
// of the running binary.
inline CatalogExecutionApprovalSet valid_approvals() {
    return CatalogExecutionApprovalSet{
        .schema_version = 1,
        .release_subject = "vestral-core 0.1.37",
        .core_commit = std::string(40, 'f'),
        .binary_sha256 = kBinaryDigest,
        .matrix_sha256 = std::string(64, '0'),
        .capability_epoch = 1,
        .cells = {valid_cell()},
    };
}

inline ModelCatalog valid_catalog() {
    ModelCatalog c;
    c.schema_version = 1;
    c.generated_at = "2026-09-03T23:44:55+00:00";
    c.catalog_url = "https://catalog.example/v1/catalog.json";
    c.models = {valid_model()};
    c.backends = {valid_backend()};
    return c;
}

}  // namespace vestral::catalog::fixture
