// vestral-desktop: the desktop application, or the sandboxed GGUF-parser child.
#include <string>
#include <vector>

#include "common/private_memory.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "startup/run_desktop_app.h"
#ifdef VESTRAL_TEST_BRIDGE
#include "test_bridge/bridge_shell.h"
#else
#include "shell/webview/gtk_shell.h"
#endif

int main(int argc, char** argv) {
    // Before any secret is read: provider keys, the model hosting token, pairing credentials.
    vestral::keep_process_memory_private();
    if (auto code = vestral::ggml_runtime::run_gguf_parser_probe_child(argc, argv)) return *code;
    std::vector<std::string> args(argv, argv + argc);
    auto probe = [](const std::string&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("sandboxed gguf C parser child setup failed: the GGUF parser is not part of this build"));
    };
#ifdef VESTRAL_TEST_BRIDGE
    auto shell = [] { return vestral::test_bridge::make_bridge_shell(); };
#else
    auto shell = [] { return vestral::platform::make_gtk_shell(); };
#endif
    return vestral::desktop::run_desktop_app(args, probe, shell);
}
