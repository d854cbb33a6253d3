// vestral-pack verify <file>: prints the verified pack's identity, or the refusal (exit 1).
// vestral-pack caps <file>: prints the pack's capability JSON, or that it cannot run natively (exit 1).
#include <cstdio>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
    if (auto child = vestral::ggml_runtime::run_gguf_parser_probe_child(argc, argv)) return *child;
    const std::string_view command = argc == 3 ? argv[1] : "";
    if (command == "verify") return verify(argv[2]);
    if (command == "caps") return caps(argv[2]);
    std::fputs("usage: vestral-pack verify <file> | vestral-pack caps <file>\n", stderr);
    return 2;
}
