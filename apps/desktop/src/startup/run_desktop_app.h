#pragma once
// The process entry: the sandboxed GGUF-parser child role or the desktop application.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/webview/app_shell.h"

namespace vestral::desktop {

inline constexpr char kParserProbeFlag[] = "__vestral-gguf-c-parser-probe";

// Parses one runtime pack and returns its probe record as JSON text, or the failure's text.
using ParserProbe = std::function<std::expected<std::string, std::string>(const std::string& pack_path)>;
using ShellFactory = std::function<std::unique_ptr<platform::AppShell>()>;

// The child role when argument 1 is the probe flag: writes the record (status 0) or the
// failure (status 1 or 2) and returns the status; nothing for the desktop role.
std::optional<int> run_parser_probe_role(const std::vector<std::string>& args, const ParserProbe& probe);

// The whole entry; returns the process exit status.
int run_desktop_app(const std::vector<std::string>& args, const ParserProbe& probe, const ShellFactory& make_shell);

}  // namespace vestral::desktop
