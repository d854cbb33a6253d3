// Stands in for the application when an update is installed under it: stages the file named by
// its first argument as its own update, released as 0.3.0 over a running 0.2.0 with the given
// minisign key and signature, then relaunches as the updater's command does, passing on the
// arguments after them. Returns only when the relaunch failed, printing why, with status 1.
//   relaunch_probe <new program> <public key> <signature> [arguments…]
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/dispatch/fake_window_shell.h"
#include "common/file_io.h"
#include "common/running_program.h"
#include "dispatch/app.h"
#include "startup/shell_facilities.h"
#include "updater/update_commands.h"
#include "updater/update_install.h"

int main(int argc, char** argv) {
    using namespace vestral;
    if (argc < 4) return 2;
    auto executable = running_program_path();
    auto bytes = read_file(argv[1], 64 << 20);
    if (!executable || !bytes) return 2;
    const desktop::UpdaterSettings settings{.public_key = argv[2], .current_version = "0.2.0"};
    const desktop::Update update{.version = "0.3.0", .current_version = "0.2.0", .signature = argv[3]};
    desktop::StagedUpdateState staged;
    auto file = desktop::StagingFile::beside(*executable);
    if (!file || !file->append(*bytes) || !desktop::stage_release(staged, std::move(*file), update)) return 2;

    testing::FakeWindowShell shell;
    std::vector<std::string> args{argv[0]};
    args.insert(args.end(), argv + 4, argv + argc);
    desktop::App app(shell, std::move(args));
    app.set_restarter([&app] { return desktop::restart_application(app, desktop::exec_application); });
    auto relaunched = desktop::desktop_relaunch_for_update(settings, staged, *executable, [&app] { return app.restart(); });
    std::printf("%s\n", relaunched ? "returned" : relaunched.error().c_str());
    return 1;
}
