#include "catalog/catalog_backend_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog_fixture.h"

namespace vestral::catalog {
namespace {

using backend::BackendActivationState;
using backend::BackendVendor;
using backend::CatalogBackend;

struct BackendRow {
    const char* name;
    std::function<void(CatalogBackend&)> edit;
    std::string expected;  // "<ok>" or the message
};

void run(const CatalogBackend& base, const std::vector<BackendRow>& rows, std::string_view label = "https://x/catalog.json") {
    for (const auto& row : rows) {
        CatalogBackend b = base;
        row.edit(b);
        auto r = check_catalog_backend(b, label);
        EXPECT_EQ(r ? "<ok>" : r.error(), row.expected) << row.name;
    }
}

// Start of the messages for a backend whose id is untouched. The fixture keeps the id cuda-12 for
// the other vendors too, so the Hip, Vulkan and Cpu rows expect the same prefix.
const std::string kB = "backend 'cuda-12' ";
const std::string kSource(64, '1');
const std::string kHardware(64, '2');

// Sets the state and the four bindings that make up a qualification: source, hardware, target and
// driver. A row that wants one of them wrong must change it after this call, which would otherwise
// overwrite it.
void qualify(CatalogBackend& b, BackendActivationState state) {
    b.activation.state = state;
    b.activation.qualification_source_catalog_sha256 = kSource;
    b.activation.hardware_evidence_sha256 = kHardware;
    // A qualified target has to repeat the target the backend declares. A backend without targets,
    // such as the Vulkan fixture, gets a capability name instead, with lowercase hex groups of 8,
    // 8 and 32 characters. The choice depends on targets at the time of the call.
    b.activation.qualified_device_target =
        b.targets.empty() ? "vk_caps_0123abcd_89abcdef_" + std::string(32, 'a') : b.targets[0];
    b.activation.qualified_driver_version = "560.35.3";
}

// Adds the two digests that complete an activation. It leaves the state alone, so the caller has
// to pair it with a state that allows them.
void correctness(CatalogBackend& b) {
    b.activation.correctness_matrix_sha256 = std::string(64, '3');
    b.activation.correctness_receipts_sha256 = std::string(64, '4');
}

// The state fixes which bindings may be present: published-inert carries none, Qualified the four
// from qualify() and no more, Activated those four plus the two from correctness(). Revoked
// accepts none, the four or all six, and refuses the partial mixes tried here.
TEST(CatalogBackendChecks, IdentityAndActivation) {
    run(fixture::valid_backend(),
        {
            {"valid", [](CatalogBackend&) {}, "<ok>"},
            {"blank id", [](CatalogBackend& b) { b.id = " "; }, "backend id must not be empty"},
            {"blank version", [](CatalogBackend& b) { b.version = ""; }, kB + "version must not be empty"},
            {"blank name", [](CatalogBackend& b) { b.display_name = "\n"; }, kB + "display_name must not be empty"},
            {"two-part version", [](CatalogBackend& b) { b.min_cli_version = "0.9"; },
             kB + "min_cli_version must be MAJOR.MINOR.PATCH"},
            {"inert with hardware evidence",
             [](CatalogBackend& b) { b.activation.hardware_evidence_sha256 = kHardware; },
             kB + "is published-inert but carries qualification bindings"},
            {"qualified", [](CatalogBackend& b) { qualify(b, BackendActivationState::Qualified); }, "<ok>"},
            {"qualified with hardware only",
             [](CatalogBackend& b) {
                 b.activation.state = BackendActivationState::Qualified;
                 b.activation.hardware_evidence_sha256 = kHardware;
             },
             kB + "qualified activation must carry source, hardware, target, and driver bindings only"},
            {"qualified with correctness",
             [](CatalogBackend& b) {
                 // Too many bindings give the same error as too few: the four from qualify() are
                 // right for Qualified, six are not.
                 qualify(b, BackendActivationState::Qualified);
                 correctness(b);
             },
             kB + "qualified activation must carry source, hardware, target, and driver bindings only"},
            {"activated",
             [](CatalogBackend& b) {
                 qualify(b, BackendActivationState::Activated);
                 correctness(b);
             },
             "<ok>"},
            {"activated without correctness", [](CatalogBackend& b) { qualify(b, BackendActivationState::Activated); },
             kB + "activated bindings are incomplete"},
            {"activated with hardware only",
             [](CatalogBackend& b) {
                 b.activation.state = BackendActivationState::Activated;
                 b.activation.hardware_evidence_sha256 = kHardware;
             },
             kB + "activated bindings are incomplete"},
            {"revoked bare", [](CatalogBackend& b) { b.activation.state = BackendActivationState::Revoked; }, "<ok>"},
            {"revoked qualified", [](CatalogBackend& b) { qualify(b, BackendActivationState::Revoked); }, "<ok>"},
            {"revoked with all",
             [](CatalogBackend& b) {
                 qualify(b, BackendActivationState::Revoked);
                 correctness(b);
             },
             "<ok>"},
            {"revoked with correctness only",
             [](CatalogBackend& b) {
                 // Correctness digests without the qualification bindings count as partial, even
                 // for a revoked backend.
                 b.activation.state = BackendActivationState::Revoked;
                 correctness(b);
             },
             kB + "revoked qualification bindings are partial"},
            {"revoked with hardware only",
             [](CatalogBackend& b) {
                 b.activation.state = BackendActivationState::Revoked;
                 b.activation.hardware_evidence_sha256 = kHardware;
             },
             kB + "revoked qualification bindings are partial"},
            {"upper-case evidence digest",
             [](CatalogBackend& b) {
                 // The bindings are complete here, so the failure comes from the form of one
                 // digest alone. The bad value has to be written after qualify(), which sets a
                 // good one.
                 qualify(b, BackendActivationState::Qualified);
                 b.activation.hardware_evidence_sha256 = std::string(64, 'A');
             },
             kB + "activation.hardware_evidence_sha256 must be lowercase 64-hex"},
            {"short receipts digest",
             [](CatalogBackend& b) {
                 // Activated is needed because Qualified would refuse the receipts digest for
                 // being there at all. The pop_back below relies on the value that correctness()
                 // has just set; on an empty optional it would be undefined behaviour.
                 qualify(b, BackendActivationState::Activated);
                 correctness(b);
                 b.activation.correctness_receipts_sha256->pop_back();
             },
             kB + "activation.correctness_receipts_sha256 must be lowercase 64-hex"},
        });
}

// A driver version is groups of digits joined by dots: "7" and "560.35.3" pass, an empty group or
// a letter does not, and 65 characters are too many. Target and driver faults share one message.
TEST(CatalogBackendChecks, QualifiedIdentity) {
    const std::string bad = kB + "has invalid qualified target/driver identity";
    const auto target = [](std::string t) {
        // t is captured by value because the edit runs after this helper has returned. It is
        // written after qualify(), which would otherwise replace it with a matching target.
        return [t](CatalogBackend& b) {
            qualify(b, BackendActivationState::Qualified);
            b.activation.qualified_device_target = t;
        };
    };
    const auto driver = [](std::string d) {
        return [d](CatalogBackend& b) {
            qualify(b, BackendActivationState::Qualified);
            b.activation.qualified_driver_version = d;
        };
    };
    run(fixture::valid_backend(), {
                                      {"target other than the pack's", target("sm_89"), bad},
                                      {"driver with an empty group", driver("560..3"), bad},
                                      {"driver with a letter", driver("560.35a"), bad},
                                      {"driver of 65 characters", driver(std::string(65, '1')), bad},
                                      {"single-group driver", driver("7"), "<ok>"},
                                      {"two targets",
                                       [](CatalogBackend& b) {
                                           // qualify() runs while there is still one target, so
                                           // the qualified target equals the first. Two CUDA
                                           // targets also break the count rule, but the identity
                                           // message comes out, so the qualified identity is
                                           // checked before the target count.
                                           qualify(b, BackendActivationState::Qualified);
                                           b.targets.push_back("sm_89");
                                       },
                                       bad},
                                  });
    // A well-formed capability name. Adding a further group to it is refused, as are uppercase hex
    // and a last group of 31 characters.
    const std::string caps = "vk_caps_0123abcd_89abcdef_" + std::string(32, 'a');
    run(fixture::valid_backend(BackendVendor::Vulkan),
        {
            {"caps target", [](CatalogBackend& b) { qualify(b, BackendActivationState::Qualified); }, "<ok>"},
            {"upper-case caps", target("vk_caps_0123ABCD_89abcdef_" + std::string(32, 'a')), bad},
            {"short last group", target("vk_caps_0123abcd_89abcdef_" + std::string(31, 'a')), bad},
            {"extra group", target(caps + "_00"), bad},
            {"upper-case letters are not a device target", target("Vk_caps"), bad},
        });
    // A Cpu backend passes while inert, but a qualified one is refused with the identity message.
    run(fixture::valid_backend(BackendVendor::Cpu), {
                                                        {"cpu never qualified", target("cpu-x86"), bad},
                                                        {"cpu inert", [](CatalogBackend&) {}, "<ok>"},
                                                    });
}

// For CUDA the form is sm_ with two or three digits, so sm_8 and sm_1200 fall on either side. For
// HIP gfx906 passes, while a letter among the digits or six digits do not. Both vendors need
// exactly one target, so the malformed rows hold a single one and keep the count right.
TEST(CatalogBackendChecks, DeviceTargets) {
    const auto targets = [](std::vector<std::string> t) { return [t](CatalogBackend& b) { b.targets = t; }; };
    const std::string cuda_count = kB + "must declare exactly one target-scoped CUDA architecture";
    const std::string hip_count = kB + "must declare exactly one target-scoped HIP architecture";
    const std::string odd = kB + "has a non-canonical device target";
    run(fixture::valid_backend(), {
                                      {"sm_ one digit", targets({"sm_8"}), odd},
                                      {"sm_ three digits", targets({"sm_120"}), "<ok>"},
                                      {"sm_ four digits", targets({"sm_1200"}), odd},
                                      {"none", targets({}), cuda_count},
                                      {"two", targets({"sm_86", "sm_89"}), cuda_count},
                                  });
    run(fixture::valid_backend(BackendVendor::Hip), {
                                                        {"gfx three digits", targets({"gfx906"}), "<ok>"},
                                                        {"letter among digits", targets({"gfx90a"}), odd},
                                                        {"gfx six digits", targets({"gfx123456"}), odd},
                                                        {"none", targets({}), hip_count},
                                                    });
    // sm_86 is well formed, so what is refused is a Vulkan backend declaring a target at all.
    run(fixture::valid_backend(BackendVendor::Vulkan),
        {{"vulkan with a target", targets({"sm_86"}), kB + "must not declare CUDA/HIP device targets"}});
}

// The digests need the right length and the right characters: "f" fails on the first, 64 times "g"
// on the second. A blank toolchain and an API version of zero share the message about an
// incomplete identity.
TEST(CatalogBackendChecks, HostAbi) {
    run(fixture::valid_backend(),
        {
            {"short fingerprint", [](CatalogBackend& b) { b.host_abi.fingerprint = "f"; },
             kB + "host_abi.fingerprint must be 64 hex characters"},
            {"extension digest before flags",
             [](CatalogBackend& b) {
                 // Both digests are empty and the extension one is named, so it is checked before
                 // the flags.
                 b.host_abi.vestral_extension_sha256 = "";
                 b.host_abi.compile_flags_sha256 = "";
             },
             kB + "host_abi.vestral_extension_sha256 must be 64 hex characters"},
            {"flags digest", [](CatalogBackend& b) { b.host_abi.compile_flags_sha256 = std::string(64, 'g'); },
             kB + "host_abi.compile_flags_sha256 must be 64 hex characters"},
            {"blank toolchain", [](CatalogBackend& b) { b.host_abi.toolchain = " "; },
             kB + "host_abi identity is incomplete"},
            {"api version zero", [](CatalogBackend& b) { b.host_abi.ggml_backend_api_version = 0; },
             kB + "host_abi identity is incomplete"},
        });
}

TEST(CatalogBackendChecks, Files) {
    // Appends behind the fixture's own file, which stays the single plugin, so the plugin count
    // holds and the outcome depends on the added file.
    const auto add = [](CatalogBackendFile f) { return [f](CatalogBackend& b) { b.files.push_back(f); }; };
    const auto runtime = [](std::string name) {
        return CatalogBackendFile{.filename = std::move(name),
                                  .url = "https://example.org/r",
                                  .sha256 = fixture::kDigest,
                                  .size_bytes = 1,
                                  .role = BackendFileRole::Runtime};
    };
    // An archive needs both a folder and a tree digest. The digest is filled in here, so rows that
    // vary the folder do not fail on it; nullopt stands for an absent key.
    const auto archive = [&](std::optional<std::string> subdir) {
        CatalogBackendFile f = runtime("vendor.zip");
        f.role = BackendFileRole::Archive;
        f.extract_subdir = std::move(subdir);
        f.extracted_tree_sha256 = fixture::kDigest;
        return f;
    };
    const std::string unsafe = kB + "archive 'vendor.zip' extract_subdir must be a safe relative path";
    // Carries both archive-only keys at once. The message names extract_subdir, so that key is
    // checked before the tree digest.
    CatalogBackendFile plugin_with_subdir = fixture::valid_backend().files[0];
    plugin_with_subdir.extract_subdir = "lib";
    plugin_with_subdir.extracted_tree_sha256 = fixture::kDigest;
    CatalogBackendFile archive_without_tree = archive("lib");
    archive_without_tree.extracted_tree_sha256.reset();
    CatalogBackendFile runtime_with_tree = runtime("r.so");
    // The value is no digest, yet the error says that the file is not an archive: the presence of
    // the key is judged before its form.
    runtime_with_tree.extracted_tree_sha256 = "x";

    // File names must be plain basenames: "." and ".." are refused, "..r.so" is not. Names compare
    // with case, so GGML-cuda.so is no repeat of ggml-cuda.so. File digests may be uppercase,
    // unlike the activation digests. In extract_subdir a backslash is treated like a slash: a
    // single one between names passes, a leading one fails. Doubled or trailing separators, a ".."
    // part and a colon fail too.
    run(fixture::valid_backend(),
        {
            {"no files", [](CatalogBackend& b) { b.files.clear(); }, kB + "must contain at least one file"},
            {"no plugin", [](CatalogBackend& b) { b.files[0].role = BackendFileRole::Runtime; },
             kB + "must declare exactly one plugin file (found 0)"},
            {"two plugins",
             [](CatalogBackend& b) {
                 // The copy is renamed because two files of one name would break the duplicate
                 // rule as well, and this row is about the plugin count.
                 b.files.push_back(b.files[0]);
                 b.files[1].filename = "p2.so";
             },
             kB + "must declare exactly one plugin file (found 2)"},
            {"file in a folder", add(runtime("lib/r.so")),
             kB + "file name 'lib/r.so' must be a non-empty local basename"},
            {"blank name", add(runtime(" ")), kB + "file name ' ' must be a non-empty local basename"},
            {"the folder itself", add(runtime(".")), kB + "file name '.' must be a non-empty local basename"},
            {"the parent folder", add(runtime("..")), kB + "file name '..' must be a non-empty local basename"},
            {"dots within a name", add(runtime("..r.so")), "<ok>"},
            {"same name twice", add(runtime("ggml-cuda.so")), kB + "declares duplicate file 'ggml-cuda.so'"},
            {"names differ in case", add(runtime("GGML-cuda.so")), "<ok>"},
            {"plain http", [](CatalogBackend& b) { b.files[0].url = "http://example.org/p"; },
             kB + "file 'ggml-cuda.so' URL must use https://"},
            {"local file in an https catalog", [](CatalogBackend& b) { b.files[0].url = "file:///opt/p.so"; },
             kB + "file 'ggml-cuda.so' URL must use https://"},
            {"zero size", [](CatalogBackend& b) { b.files[0].size_bytes = 0; },
             kB + "file 'ggml-cuda.so' size_bytes must be greater than zero"},
            {"upper-case digest", [](CatalogBackend& b) { b.files[0].sha256 = std::string(64, 'C'); }, "<ok>"},
            {"digest of 65", [](CatalogBackend& b) { b.files[0].sha256 += "c"; },
             kB + "file 'ggml-cuda.so' sha256 must be 64 hex characters"},
            {"plugin with both archive keys", [&](CatalogBackend& b) { b.files[0] = plugin_with_subdir; },
             kB + "file 'ggml-cuda.so' has extract_subdir but is not an archive"},
            {"runtime with a tree digest", add(runtime_with_tree),
             kB + "file 'r.so' has extracted_tree_sha256 but is not an archive"},
            {"archive", add(archive("vendor/lib")), "<ok>"},
            {"archive with backslash", add(archive("vendor\\lib")), "<ok>"},
            {"archive without folder", add(archive(std::nullopt)),
             kB + "archive 'vendor.zip' must declare extract_subdir"},
            {"archive with blank folder", add(archive(" ")), kB + "archive 'vendor.zip' must declare extract_subdir"},
            {"dot-dot", add(archive("vendor/../..")), unsafe},
            {"two separators", add(archive("vendor//lib")), unsafe},
            {"trailing separator", add(archive("vendor/")), unsafe},
            {"leading separator", add(archive("/vendor")), unsafe},
            {"leading backslash", add(archive("\\vendor")), unsafe},
            {"colon", add(archive("c:vendor")), unsafe},
            {"archive without tree digest", add(archive_without_tree),
             kB + "archive 'vendor.zip' extracted_tree_sha256 must be 64 hex characters"},
        });
}

TEST(CatalogBackendChecks, LocalFilesOnlyFromALocalCatalog) {
    // Hides the BackendRow above within this test; these rows hold a label and a URL in place of
    // an edit.
    struct BackendRow {
        const char* label;
        const char* url;
        bool allowed;
    } rows[] = {
        {"https://catalog.example/v1/catalog.json", "https://example.org/p", true},
        {"file:///tmp/catalog.json", "https://example.org/p", true},
        {"file:///tmp/catalog.json", "file:///tmp/p.so", true},
        {"https://catalog.example/v1/catalog.json", "file:///tmp/p.so", false},
        {"/tmp/catalog.json", "file:///tmp/p.so", false},
        {"<embedded catalog>", "file:///tmp/p.so", false},
        {"file:///tmp/catalog.json", "HTTPS://example.org/p", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(is_allowed_backend_file_url(row.label, row.url), row.allowed) << row.label << " " << row.url;

    CatalogBackend local = fixture::valid_backend();
    local.files[0].url = "file:///tmp/ggml-cuda.so";
    EXPECT_TRUE(check_catalog_backend(local, "file:///tmp/catalog.json"));
}

TEST(CatalogBackendChecks, ListStopsAtTheFirstBackend) {
    std::vector<CatalogBackend> backends{fixture::valid_backend(), fixture::valid_backend(BackendVendor::Hip)};
    // The fixtures share one id, so the second backend gets its own.
    backends[1].id = "hip";
    // Files of different backends may share a name.
    EXPECT_TRUE(check_catalog_backends(backends, "https://x"));
    // Both backends are now at fault, and only the first in list order is reported, as the cuda-12
    // prefix shows.
    backends[0].version = "";
    backends[1].display_name = "";
    EXPECT_EQ(check_catalog_backends(backends, "https://x").error(), kB + "version must not be empty");
}

}  // namespace
}  // namespace vestral::catalog
