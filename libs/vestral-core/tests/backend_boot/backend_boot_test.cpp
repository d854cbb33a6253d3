/*
 * Boots simulated accelerator packs out of temporary home directories and compares each result,
 * flattened to one line of text, with the expected one. The usual cycle prepares a pack home,
 * writes it, spoils a file, the catalog or the activation record, boots, and builds the expected
 * text from the same home. The ggml registry belongs to the whole process, so modules a boot
 * loaded must be unloaded before the next independent boot, and the registry's names show whether
 * a refused boot left anything behind. The remaining tests cover the bundled CPU modules, whose
 * failure ends the activation early, and the process-wide cell that two threads fill with a single
 * boot.
 */
#include "ggml_runtime/backend_boot.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <thread>

#include "backend/backend_digests.h"
#include "backend/build_cpu_contract.h"
#include "backend/build_host_abi.h"
#include "backend/bundle_manifest.h"
#include "backend/pull_error.h"
#include "backend_pack_home.h"
#include "catalog/catalog_error.h"
#include "common/sha256.h"
#include "ggml_runtime/bundled_cpu_activation.h"
#include "ggml_runtime/verified_pack_load.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

namespace fs = std::filesystem;
using backend::BackendPluginError;
using backend::PullError;
using testing::BackendPackHome;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The pack id in the expected errors. It stays the same when a home is built with another plugin
// binary, such as "vulkan-sim-misnamed".
const std::string kPack = "vulkan-sim";
const std::string kPlugin = "libggml-vulkan-sim.so";

// Turns each alternative of the activation into text, so one EXPECT_EQ checks both the kind of
// result and the whole message. The last std::get throws if the variant holds anything but a
// booted pack.
std::string outcome(const BackendActivation& a) {
    if (std::holds_alternative<NoBackendPack>(a)) return "no pack";
    if (auto* e = std::get_if<BackendPluginError>(&a)) return e->to_string();
    const auto& b = std::get<BootedBackendPack>(a);
    return "booted " + b.backend_id + " on " + backend_provider_label(b.provider);
}

// Names come in registry order. Comparing the list with {"CPU"} shows both that the CPU is still
// registered and that no accelerator was left behind.
std::vector<std::string> registered_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < ggml_backend_reg_count(); ++i) names.emplace_back(ggml_backend_reg_name(ggml_backend_reg_get(i)));
    return names;
}

// Collects the stage names from the boot's stderr in the order they were written, duplicates
// included, so the result can check both the sequence and the number of boots.
std::vector<std::string> boot_stages(const std::string& err) {
    std::vector<std::string> stages;
    for (size_t at = 0; (at = err.find("server_boot: stage=", at)) != std::string::npos;) {
        // 19 is the length of "server_boot: stage=". From there the name runs to the next space,
        // or to the end of the text if there is none, as substr clamps the count. The next search
        // starts behind the marker, so the loop moves on.
        at += 19;
        stages.push_back(err.substr(at, err.find(' ', at) - at));
    }
    return stages;
}

// The pack home is built from dir.path(), so dir has to be declared before it. The variables are
// unset for each test so that the developer's own environment can't steer a boot; a test that
// needs one sets it in a narrower scope.
class BackendBoot : public ::testing::Test {
protected:
    TempDir dir;
    BackendPackHome pack{dir.path()};
    ScopedEnv scope{"VESTRAL_BACKEND_QUALIFICATION_SCOPE", std::nullopt};
    ScopedEnv offline{"VESTRAL_OFFLINE", std::nullopt};
    ScopedEnv file{"VESTRAL_CATALOG_FILE", std::nullopt};
    ScopedEnv identity{"VESTRAL_CATALOG_IDENTITY", std::nullopt};
    ScopedEnv url{"VESTRAL_CATALOG_URL", std::nullopt};

    BackendActivation boot() { return boot_backend_activation({pack.home, pack.trust()}); }
    fs::path pack_dir() {
        return pack.home / "backends" / "vulkan" / pack.entry().version / backend::backend_artifact_fingerprint(pack.entry());
    }

    // Every module a boot loaded goes again, so the next boot of this process starts clean.
    void TearDown() override {
        // The hook is set through a free function and would outlive the test, changing files under
        // the next boot.
        set_verified_pack_pause_hook(nullptr);
        // Unloading removes an entry and moves the later ones down, so the walk goes from the
        // back: with CPU at 0 and a plugin at 1 it visits 1, then 0. The test before the decrement
        // keeps the unsigned index from wrapping on an empty registry.
        for (size_t i = ggml_backend_reg_count(); i-- > 0;) {
            ggml_backend_reg_t reg = ggml_backend_reg_get(i);
            if (std::string(ggml_backend_reg_name(reg)) != "CPU") ggml_backend_unload(reg);
        }
    }
};

TEST_F(BackendBoot, LoadsTheActivatedPackFromItsVerifiedBytes) {
    pack.write_all();
    CaptureStderr();
    BackendActivation booted = boot();
    // The capture is closed before the first ASSERT, which would leave the test on failure with
    // stderr still captured; gtest allows only one stderr capture at a time.
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(outcome(booted), "booted vulkan-sim on vulkan");
    const auto& b = std::get<BootedBackendPack>(booted);
    EXPECT_EQ(b.device_target, testing::kSimulatedVulkanTarget);
    EXPECT_EQ(b.driver_proof, testing::kSimulatedDriver);
    EXPECT_EQ(b.artifact_fingerprint, backend::backend_artifact_fingerprint(pack.entry()));
    // The comparison is exact, so a missing, repeated or reordered stage fails. The pack is
    // verified once before the lock stage and again after it, and the probe precedes the load.
    EXPECT_EQ(boot_stages(err), (std::vector<std::string>{"ggml_backend_verify1", "ggml_backend_lock",
                                                          "ggml_backend_verify2", "ggml_backend_probe",
                                                          "ggml_backend_load"}));
    ggml_backend_dev_t device = ggml_backend_dev_by_name("Vulkan0");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(ggml_backend_dev_type(device), GGML_BACKEND_DEVICE_TYPE_GPU);
}

// The catalog may write a file digest in upper case; the installer keeps it so in backend.json.
TEST_F(BackendBoot, APluginDigestInUpperCaseBoots) {
    std::string digest = sha256_hex(vestral::testing::read_bytes(pack.plugin_source));
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest is replaced before write_all, so the home is written from the changed entry and
    // the upper case spelling is there from the start.
    pack.entry().files.front().sha256 = digest;
    pack.write_all();
    CaptureStderr();
    EXPECT_EQ(outcome(boot()), "booted vulkan-sim on vulkan");
    GetCapturedStderr();
}

// No write_all here, so the home has no activation record. The catalog is broken JSON on purpose:
// "no pack" instead of a catalog error shows that the boot stopped before parsing it. A home that
// can't be determined is an error, not a missing pack.
TEST_F(BackendBoot, WithoutARecordNoPackAndNoCatalogRead) {
    vestral::testing::write_bytes(pack.home / "catalog.json", "{damaged");
    EXPECT_EQ(outcome(boot()), "no pack");
    EXPECT_EQ(outcome(boot_backend_activation({std::nullopt, pack.trust()})),
              BackendPluginError::home_unresolved(
                  "Could not determine the Vestral home directory. Set VESTRAL_HOME to a writable directory.")
                  .to_string());
}

// One row of the table below. The steps run as before, write_all, after, env, boot, expected; the
// empty defaults let a row name only what it changes. Since expected runs last, it can read the
// files as the boot found them.
struct BadInput {
    const char* what;
    std::function<void(BackendPackHome&)> before = [](BackendPackHome&) {};  // before the home is written
    std::function<void(BackendPackHome&, const fs::path& pack_dir)> after = [](BackendPackHome&, const fs::path&) {};
    std::optional<std::pair<const char*, const char*>> env;
    std::function<std::string(BackendPackHome&, const fs::path& pack_dir)> expected;
};

TEST_F(BackendBoot, EveryBadInputEndsOnTheCpuWithItsText) {
    const std::string fingerprint = backend::build_host_abi_identity().fingerprint;
    const std::string target(testing::kSimulatedVulkanTarget);
    const BadInput cases[] = {
        {.what = "a tampered plugin byte",
         .after = [](BackendPackHome&, const fs::path& d) {
             std::string bytes = vestral::testing::read_bytes(d / kPlugin);
             // Flipping one bit keeps the file's length, so only the digest can reveal the change.
             bytes[bytes.size() / 2] ^= 1;
             vestral::testing::write_bytes(d / kPlugin, bytes);
         },
         .expected = [](BackendPackHome& p, const fs::path& d) {
             // Read after the boot, so the actual digest in the expected message is that of the
             // damaged bytes, while the catalog entry still supplies the wanted one.
             const std::string plugin = vestral::testing::read_bytes(d / kPlugin);
             const PullError mismatch =
                 PullError::pack_file_digest_mismatch(d / kPlugin, p.entry().files[0].sha256, sha256_hex(plugin));
             return BackendPluginError::pack_integrity_failed(kPack, mismatch.to_string()).to_string();
         }},
        {.what = "an extra libx.so.1",
         .after = [](BackendPackHome&, const fs::path& d) { vestral::testing::write_bytes(d / "libx.so.1", "x"); },
         .expected = [](BackendPackHome&, const fs::path& d) {
             // The installed files are intact here; one file too many is enough for the refusal.
             return BackendPluginError::pack_integrity_failed(
                        kPack, PullError::unexpected_backend_pack_file(d / "libx.so.1").to_string())
                 .to_string();
         }},
        {.what = "a symbolic link in the pack",
         .after = [](BackendPackHome&, const fs::path& d) { fs::create_symlink(d / kPlugin, d / "lnk"); },
         .expected = [](BackendPackHome&, const fs::path& d) {
             // The link points to the genuine plugin in the same directory, so it is refused for
             // being a link and not for its content.
             return BackendPluginError::pack_integrity_failed(
                        kPack, PullError::backend_file_preflight_failed(
                                   d / "lnk", "content-addressed backend payload may not contain symlinks")
                                   .to_string())
                 .to_string();
         }},
        {.what = "catalog state qualified",
         .after = [](BackendPackHome& p, const fs::path&) {
             // Only the catalog is written again. The installed files and the activation record
             // stay as write_all left them, so an existing record doesn't outweigh the state in
             // the catalog.
             p.entry().activation.state = backend::BackendActivationState::Qualified;
             p.entry().activation.correctness_matrix_sha256.reset();
             p.entry().activation.correctness_receipts_sha256.reset();
             p.write_catalog();
         },
         .expected = [](BackendPackHome&, const fs::path&) {
             return BackendPluginError::activation_state_invalid(
                        "backend pack 'vulkan-sim' is qualified in the signed catalog and cannot be activated")
                 .to_string();
         }},
        // The catalog hides an entry of another host ABI schema, so the boot finds no pack at all.
        {.what = "host ABI schema 2",
         .after = [](BackendPackHome& p, const fs::path&) {
             p.entry().host_abi.schema_version = 2;
             p.write_catalog();
         },
         .expected = [](BackendPackHome&, const fs::path&) {
             catalog::BackendSelectionError e{catalog::BackendSelectionError::NoBackends{}};
             return BackendPluginError::pack_unresolved(kPack, catalog::fmt_backend_selection_error(e)).to_string();
         }},
        {.what = "another host ABI fingerprint",
         .after = [](BackendPackHome& p, const fs::path&) {
             p.entry().host_abi.fingerprint = std::string(64, 'e');
             p.write_catalog();
         },
         .expected = [](BackendPackHome&, const fs::path&) {
             // Another schema number hides the entry, but another fingerprint under the same
             // schema leaves it visible, and so this gets an error of its own.
             return BackendPluginError::host_abi_incompatible(kPack).to_string();
         }},
        {.what = "a driver binding mismatch",
         .after = [](BackendPackHome& p, const fs::path&) {
             // The record is made from the entry and differs in the driver version alone; the
             // catalog stays unchanged.
             auto record = p.activation_of(p.entry());
             record.driver_version = "1.3.251";
             p.write_activation(record);
         },
         .expected = [](BackendPackHome&, const fs::path&) {
             return BackendPluginError::activation_state_invalid(
                        "activated backend 'vulkan-sim' no longer matches the signed catalog identity")
                 .to_string();
         }},
        {.what = "two matching packs",
         .after = [](BackendPackHome& p, const fs::path&) {
             // The twin differs only in its id, so both entries fit the same provider, host ABI
             // and device target. The boot picks neither and names both, in catalog order.
             auto twin = p.entry();
             twin.id = "vulkan-sim-twin";
             p.catalog.backends.push_back(twin);
             p.write_catalog();
         },
         .expected = [&](BackendPackHome&, const fs::path&) {
             catalog::BackendSelectionError e{
                 catalog::BackendSelectionError::SeveralMatch{"vulkan", fingerprint, target, {kPack, "vulkan-sim-twin"}}};
             return BackendPluginError::pack_unresolved(kPack, catalog::fmt_backend_selection_error(e)).to_string();
         }},
        {.what = "a minimum driver above the recorded one",
         .before = [](BackendPackHome& p) { p.entry().min_driver_api = "9.0"; },
         .expected = [&](BackendPackHome&, const fs::path&) {
             // The entry is visible but needs a newer driver than the recorded one, hence NoMatch,
             // where the hidden entry above gives NoBackends.
             catalog::BackendSelectionError e{catalog::BackendSelectionError::NoMatch{"vulkan", fingerprint, target}};
             return BackendPluginError::pack_unresolved(kPack, catalog::fmt_backend_selection_error(e)).to_string();
         }},
        {.what = "a plugin registering the wrong name",
         .before = [](BackendPackHome& p) { p.plugin_source = testing::simulated_accelerator("vulkan-sim-misnamed"); },
         .expected = [](BackendPackHome&, const fs::path&) {
             // The plugin was swapped before the home was written, so the pack passes verification
             // and the mismatch shows only once the module has registered SimGPU0.
             return BackendPluginError::provider_mismatch(kPack, "SimGPU0", "vulkan").to_string();
         }},
        {.what = "a plugin registering nothing",
         .before = [](BackendPackHome& p) { p.plugin_source = testing::simulated_accelerator("vulkan-sim-empty"); },
         .expected = [](BackendPackHome&, const fs::path&) { return BackendPluginError::pack_load_failed(kPack).to_string(); }},
        {.what = "only the catalog file variable",
         .env = std::pair{"VESTRAL_CATALOG_FILE", "/srv/catalog.json"},
         .expected = [](BackendPackHome&, const fs::path&) {
             // The variable is refused for lacking its partner, so the path in it need not exist.
             // The valid pack in the home doesn't boot either.
             return BackendPluginError::catalog_unavailable(
                        "VESTRAL_CATALOG_FILE is set without VESTRAL_CATALOG_IDENTITY; ignoring VESTRAL_CATALOG_FILE "
                        "(both must be set together).")
                 .to_string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh home for each row keeps one row's damage out of the next.
        TempDir home;
        BackendPackHome p(home.path());
        c.before(p);
        p.write_all();
        // Taken before after() runs: the path contains a fingerprint of the entry, and some rows
        // edit that entry once the pack is installed.
        const fs::path d = home.path() / "backends" / "vulkan" / p.entry().version /
                           backend::backend_artifact_fingerprint(p.entry());
        c.after(p, d);
        // Lives until the end of the iteration, so the variable covers this row's boot and no
        // later one.
        std::optional<ScopedEnv> env;
        if (c.env) env.emplace(c.env->first, c.env->second);
        CaptureStderr();
        BackendActivation result = boot_backend_activation({p.home, p.trust()});
        GetCapturedStderr();
        EXPECT_EQ(outcome(result), c.expected(p, d));
        // Also holds for the rows whose module did get loaded: a refused plugin must be gone
        // again. No TearDown runs between rows, so a leftover would show here.
        EXPECT_EQ(registered_names(), std::vector<std::string>{"CPU"});
    }
}

// The pack is published but inert and no activation record is written; the qualification record
// takes its place. The scope in the environment and the one in that record have to be the same
// string.
TEST_F(BackendBoot, AQualificationChildBootsItsScopedPack) {
    const std::string scope = "qualification/vulkan-sim-0001";
    ScopedEnv child_scope("VESTRAL_BACKEND_QUALIFICATION_SCOPE", scope);
    ScopedEnv child_offline("VESTRAL_OFFLINE", "1");
    // Assigning a whole new value also puts the other activation fields back to their defaults, so
    // nothing from the activated state remains.
    pack.entry().activation = {.state = backend::BackendActivationState::PublishedInert};
    pack.write_catalog();
    pack.install_pack();
    pack.write_qualification(scope);
    CaptureStderr();
    EXPECT_EQ(outcome(boot()), "booted vulkan-sim on vulkan");
    GetCapturedStderr();
}

// A file changed between the second verification and the load never reaches the loader: it maps
// the private copy of the verified bytes.
TEST_F(BackendBoot, APluginReplacedBeforeTheLoadIsNeverLoaded) {
    // The two swaps differ in what an already open descriptor would see. A rename puts a new file
    // at the path and leaves the old one readable; a rewrite changes the very file that is open.
    // Booting the genuine plugin in both cases takes a copy.
    struct Swap {
        const char* what;
        VerifiedPackPauseHook hook;
    };
    const Swap swaps[] = {
        {"renamed over", [](const fs::path& plugin) {
             // Staged beside the plugin, so the rename stays within one file system and replaces
             // the file in a single step.
             fs::path staged = plugin.string() + ".new";
             fs::copy_file(testing::simulated_accelerator("vulkan-sim-misnamed"), staged);
             fs::rename(staged, plugin);
         }},
        {"rewritten in place", [](const fs::path& plugin) {
             vestral::testing::write_bytes(plugin,
                                           vestral::testing::read_bytes(testing::simulated_accelerator("vulkan-sim-misnamed")));
         }},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.what);
        TempDir home;
        BackendPackHome p(home.path());
        p.write_all();
        set_verified_pack_pause_hook(swap.hook);
        CaptureStderr();
        EXPECT_EQ(outcome(boot_backend_activation({p.home, p.trust()})), "booted vulkan-sim on vulkan");
        GetCapturedStderr();
        // The genuine plugin registers Vulkan0 and the replacement SimGPU0, so the two names tell
        // which bytes were loaded.
        EXPECT_NE(ggml_backend_reg_by_name("Vulkan0"), nullptr);
        EXPECT_EQ(ggml_backend_reg_by_name("SimGPU0"), nullptr);
        // Called by hand so that the next swap starts without this module and hook. The fixture
        // calls it once more at the end, when only the CPU is left.
        TearDown();
    }
}

// The copy of the library the "vulkan-sim-dep" plugin needs: "genuine" or "impostor".
fs::path dependency_copy(const char* kind) {
    return testing::simulated_accelerator("vulkan-sim").parent_path() / kind / "libsimdep.so.1";
}

// The plugin registers only when its need binds to the genuine copy; the impostor of the same
// SONAME lies on its run path, where the linker's own search would find it first.
TEST_F(BackendBoot, APackLibraryIsLoadedFromItsVerifiedCopy) {
    // after_install changes the pack before the boot checks it, before_load between the second
    // check and the load. The same impostor is therefore an integrity error in the first place and
    // has no effect in the second. A null before_load means no hook.
    struct Case {
        const char* what;
        std::function<void(const fs::path& pack_dir)> after_install;
        VerifiedPackPauseHook before_load;
        std::function<std::string(const fs::path& pack_dir)> expected;
    };
    const auto booted = [](const fs::path&) { return std::string("booted vulkan-sim on vulkan"); };
    const Case cases[] = {
        {"as installed", [](const fs::path&) {}, nullptr, booted},
        {"replaced by the impostor after the check", [](const fs::path&) {},
         [](const fs::path& plugin) {
             vestral::testing::write_bytes(plugin.parent_path() / "libsimdep.so.1",
                                           vestral::testing::read_bytes(dependency_copy("impostor")));
         },
         booted},
        {"replaced by the impostor before the check",
         [](const fs::path& d) {
             vestral::testing::write_bytes(d / "libsimdep.so.1", vestral::testing::read_bytes(dependency_copy("impostor")));
         },
         nullptr,
         [](const fs::path& d) {
             const PullError mismatch = PullError::pack_file_digest_mismatch(
                 d / "libsimdep.so.1", sha256_hex(vestral::testing::read_bytes(dependency_copy("genuine"))),
                 sha256_hex(vestral::testing::read_bytes(dependency_copy("impostor"))));
             return BackendPluginError::pack_integrity_failed(kPack, mismatch.to_string()).to_string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        BackendPackHome p(home.path(), "vulkan-sim-dep");
        // Added before write_all so that the library belongs to the pack's listed files; an
        // unlisted one would be refused as unexpected.
        p.add_library(dependency_copy("genuine"));
        p.write_all();
        const fs::path dir = home.path() / "backends" / "vulkan" / p.entry().version /
                             backend::backend_artifact_fingerprint(p.entry());
        c.after_install(dir);
        set_verified_pack_pause_hook(c.before_load);
        CaptureStderr();
        EXPECT_EQ(outcome(boot_backend_activation({p.home, p.trust()})), c.expected(dir));
        GetCapturedStderr();
        TearDown();
    }
}

// Descriptor numbers are reused: the private copy of a later pack may get the number an earlier,
// still loaded one had, and the linker takes a path it loaded before for that same library.
TEST_F(BackendBoot, ALaterPackIsNotTakenForOneLoadedBefore) {
    pack.write_all();
    CaptureStderr();
    ASSERT_EQ(outcome(boot()), "booted vulkan-sim on vulkan");
    TempDir other;
    // The first pack stays loaded on purpose. If the linker took the second for it, the boot would
    // find Vulkan0 and succeed; the SimGPU0 mismatch proves that the new bytes were loaded.
    BackendPackHome later(other.path(), "vulkan-sim-misnamed");
    later.write_all();
    EXPECT_EQ(outcome(boot_backend_activation({later.home, later.trust()})),
              BackendPluginError::provider_mismatch(kPack, "SimGPU0", "vulkan").to_string());
    GetCapturedStderr();
}

// The home holds a pack that would boot, so getting the CPU's own error back, with nothing but the
// CPU registered, shows that the pack was left alone.
TEST_F(BackendBoot, AFailedBundledCpuActivationIsCopiedAndNothingElseRead) {
    pack.write_all();
    const BundledCpuActivation failed =
        std::unexpected(BackendPluginError::bundled_directory_unsafe("resolved directory is not absolute"));
    EXPECT_EQ(outcome(activation_after_bundled_cpu(failed, {pack.home, pack.trust()})), failed.error().to_string());
    EXPECT_EQ(registered_names(), std::vector<std::string>{"CPU"});
}

TEST(BundledCpu, TheBuildsOwnBundleHandsItsCpuToGgml) {
    auto dir = ggml_library_dir();
    ASSERT_TRUE(dir) << dir.error().to_string();
    auto manifest = backend::read_bundle_manifest(vestral::testing::read_bytes(*dir / std::string(backend::kBundleManifestName)));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(backend::build_cpu_contract_sha256(), manifest->cpu_contract_sha256);
    EXPECT_TRUE(activate_bundled_cpu(*dir, backend::build_cpu_contract_sha256()));
    const std::string other(64, '0');
    // The contract is compared on every call: this one is refused although the same directory was
    // accepted just before. In the message, actual and manifest agree and only the host's value
    // differs.
    auto refused = activate_bundled_cpu(*dir, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              BackendPluginError::bundled_directory_unsafe(
                  "bundled CPU modules do not match the provider contract embedded in this neutral host (actual=" +
                  manifest->cpu_contract_sha256 + ", manifest=" + manifest->cpu_contract_sha256 + ", host=" + other + ")")
                  .to_string());
}

TEST_F(BackendBoot, TwoThreadsShareOneBoot) {
    pack.write_all();
    // The cell takes no arguments, so the home comes from the environment and the trust from the
    // setter; both have to be in place before the first thread asks.
    ScopedEnv home("VESTRAL_HOME", pack.home.string());
    set_backend_boot_catalog_trust(pack.trust());
    // Asking for the provider doesn't start a boot: it is empty here and Vulkan once the cell is
    // filled. This relies on no other test in the process having filled the cell; those above boot
    // without it.
    EXPECT_EQ(activated_provider(), std::nullopt);
    const BackendActivation* seen[2] = {};
    CaptureStderr();
    // Each thread writes its own element, and the joins come before the reads, so seen needs no
    // lock.
    std::thread a([&] { seen[0] = &backend_activation_cell(); });
    std::thread b([&] { seen[1] = &backend_activation_cell(); });
    a.join();
    b.join();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(outcome(*seen[0]), "booted vulkan-sim on vulkan");
    // Five stages are one boot's worth; a second boot would have added its own to the same
    // capture.
    EXPECT_EQ(boot_stages(err).size(), 5u);
    EXPECT_EQ(activated_provider(), BackendProvider::Vulkan);
}

}  // namespace
}  // namespace vestral::ggml_runtime
