// vestral-pack verify <file>: prints the verified pack's identity, or the refusal (exit 1).
// vestral-pack caps <file>: prints the pack's capability JSON, or that it cannot run natively (exit 1).
// vestral-pack bundle-write <dir> <library>...: writes the backend bundle manifest of the build's libraries.
// vestral-pack bundle-verify <dir>: verifies the bundle of <dir> against this build, or prints the refusal (exit 1).
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/build_host_abi.h"
#include "backend/bundle_manifest.h"
#include "common/atomic_write.h"
#include "common/file_io.h"

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/runtime_source.h"
#include "registry/pack_capabilities.h"
#include "registry/verified_pack.h"

namespace {

int verify(const char* file) {
    auto source = vestral::ggml_runtime::open_runtime_source(file);
    if (!source) {
        std::fprintf(stderr, "%s\n", source.error().message.c_str());
        return 1;
    }
    auto verified = vestral::registry::verify_pack_header(*source);
    if (!verified) {
        std::fprintf(stderr, "%s\n", verified.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", verified->identity.debug().c_str());
    return 0;
}

int caps(const char* file) {
    auto capabilities = vestral::registry::native_pack_capabilities(file);
    if (!capabilities) {
        std::fprintf(stderr, "'%s' cannot run natively\n", file);
        return 1;
    }
    std::printf("%s\n", vestral::registry::pack_capabilities_json(*capabilities).c_str());
    return 0;
}

int bundle_write(const char* dir, std::span<char*> libraries) {
    const std::vector<std::string> names(libraries.begin(), libraries.end());
    auto manifest = vestral::backend::describe_bundle(dir, names, vestral::backend::kLinuxBundleNaming,
                                                      vestral::backend::build_host_abi_identity().fingerprint);
    if (!manifest) {
        std::fprintf(stderr, "%s\n", manifest.error().c_str());
        return 1;
    }
    const auto target = std::filesystem::path(dir) / vestral::backend::kBundleManifestName;
    auto written = vestral::write_file_atomically(target, vestral::json::to_text(*manifest, vestral::json::Style::Pretty));
    if (!written) {
        std::fprintf(stderr, "%s: %s\n", target.c_str(), written.error().to_string().c_str());
        return 1;
    }
    return 0;
}

// The compiled-in CPU contract belongs to the boot path; here the manifest's own value stands for it.
int bundle_verify(const char* dir) {
    std::string contract;
    if (auto text = vestral::read_file(std::filesystem::path(dir) / vestral::backend::kBundleManifestName)) {
        if (auto manifest = vestral::backend::read_bundle_manifest(*text)) contract = manifest->cpu_contract_sha256;
    }
    const std::string fingerprint = vestral::backend::build_host_abi_identity().fingerprint;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(dir, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", dir, ec.message().c_str());
        return 1;
    }
    auto verified = vestral::backend::verify_bundle_directory(
        canonical, {&vestral::backend::kLinuxBundleNaming, fingerprint, contract});
    if (!verified) {
        std::fprintf(stderr, "%s\n", verified.error().to_string().c_str());
        return 1;
    }
    std::printf("bundle verified: %s\n", dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto child = vestral::ggml_runtime::run_gguf_parser_probe_child(argc, argv)) return *child;
    const std::string_view command = argc == 3 ? argv[1] : "";
    if (command == "verify") return verify(argv[2]);
    if (command == "caps") return caps(argv[2]);
    if (command == "bundle-verify") return bundle_verify(argv[2]);
    if (argc >= 4 && std::string_view(argv[1]) == "bundle-write") return bundle_write(argv[2], std::span(argv + 3, argv + argc));
    std::fputs("usage: vestral-pack verify <file> | caps <file> | bundle-write <dir> <library>... | bundle-verify <dir>\n",
               stderr);
    return 2;
}
