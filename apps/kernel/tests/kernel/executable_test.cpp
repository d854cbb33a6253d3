// The kernel executable run by hand: its usage, a launch on a port the system chooses, and what
// its start leaves of the secrets handed to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_write.h"
#include "common/piped_spawn.h"
#include "common/self_signed_certificate.h"
#include "config/paths.h"
#include "kernel_client.h"
#include "kernel_process.h"
#include "model_store/selection_lock.h"
#include "model_store/store_listing.h"
#include "pack_import/local_path_import.h"
#include "pack_removal.h"
#include "small_disk.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

TEST(KernelExecutable, HelpPrintsTheUsageAndSucceeds) {
    vestral::testing::TempDir dir;
    for (const char* flag : {"--help", "-h"}) {
        Child child = start_kernel({flag}, dir.path().string());
        EXPECT_TRUE(read_line(child.out).starts_with("usage: vestral serve --addr")) << flag;
        ::close(child.out);
        EXPECT_EQ(wait_exit(child.pid), 0) << flag;
    }
    Child wrong = start_kernel({"bogus"}, dir.path().string());
    ::close(wrong.out);
    EXPECT_EQ(wait_exit(wrong.pid), 2);
}

// The desktop's reader of the kernel's output may be gone (it died): the kernel's writes fail and
// it goes on, where a default SIGPIPE would end it at its first line.
TEST(KernelExecutable, OutputToAGoneReaderDoesNotEndTheKernel) {
    vestral::testing::TempDir dir;
    struct Case {
        const char* argument;
        int code;
    };
    for (const Case& c : {Case{"--help", 0}, Case{"bogus", 2}}) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        std::string program = kernel_executable();
        std::string argument = c.argument;
        std::string home = "VESTRAL_HOME=" + dir.path().string();
        char* argv[] = {program.data(), argument.data(), nullptr};
        char* envp[] = {home.data(), nullptr};
        // The child starts with SIGPIPE's default whatever this process does with it.
        const auto pid = spawn_child(program.c_str(), argv, envp, {ends[1], ends[1]});
        ::close(ends[1]);
        ASSERT_TRUE(pid) << c.argument;
        int status = 0;
        ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
        EXPECT_FALSE(WIFSIGNALED(status)) << c.argument << ": signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << c.argument;
    }
}

TEST(KernelExecutable, PortZeroBindsAFreePortAndNamesIt) {
    vestral::testing::TempDir dir;
    Child child = start_kernel({"serve", "--addr", "127.0.0.1:0", "--backend", "native", "--no-model"}, dir.path().string());
    const std::string line = read_line(child.out);
    // The "serving" line is the first line on standard output.
    if (auto m = vestral::testing::find_first(line, R"(^vestral \S+ serving http://127\.0\.0\.1:(\d+) )")) {
        const auto port = static_cast<uint16_t>(std::stoul(m->str(1)));
        EXPECT_NE(port, 0);
        EXPECT_EQ(send_plain(port, {"GET", "/health"}).status, 200u);
    } else {
        ADD_FAILURE() << line;
    }
    ::kill(child.pid, SIGTERM);
    wait_exit(child.pid);
    ::close(child.out);
}

// Server mode: the administrator token and the certificate's key that the desktop hands over in
// the environment are gone from the kernel's environment once read, so neither a child nor a
// reader of /proc/<pid>/environ gets them; the kernel serves with both.
TEST(KernelExecutable, HandedSecretsLeaveTheServerModeEnvironment) {
    vestral::testing::TempDir dir;
    auto cert = make_self_signed_certificate({"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error();
    const std::string token = "vstr_adm_" + std::string(64, 'e');
    vestral::testing::ScopedEnv admin("VESTRAL_TEST_HANDED_ADMIN", token);
    vestral::testing::ScopedEnv handed_cert("VESTRAL_SERVER_TLS_CERT_PEM", cert->certificate_pem);
    vestral::testing::ScopedEnv handed_key("VESTRAL_SERVER_TLS_KEY_PEM", cert->private_key_pem);
    Child child = start_kernel({"serve", "--addr", "127.0.0.1:0", "--backend", "native", "--no-model", "--tls-self-signed", "--tls-san",
                                "127.0.0.1", "--pairing-admin-token-env", "VESTRAL_TEST_HANDED_ADMIN"},
                               dir.path().string());
    StoppedOnExit stopped{child};
    const std::string line = read_line(child.out);
    auto m = vestral::testing::find_first(line, R"(serving https://127\.0\.0\.1:(\d+) )");
    ASSERT_TRUE(m) << line;
    const auto port = static_cast<uint16_t>(std::stoul(m->str(1)));

    // The kernel closes its memory to other processes: only a reader allowed to trace it (root)
    // opens the file, and finds neither secret.
    std::ifstream in("/proc/" + std::to_string(child.pid) + "/environ", std::ios::binary);
    if (in) {
        const std::string environment{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_NE(environment.find("VESTRAL_HOME=" + dir.path().string()), std::string::npos) << "the environment was not read";
        EXPECT_EQ(environment.find(token), std::string::npos);
        EXPECT_EQ(environment.find(cert->private_key_pem), std::string::npos);
    }

    const RawReply pending = send_tls(port, {"GET", "/v1/pairing/requests", std::nullopt, std::nullopt, "Bearer " + token});
    EXPECT_EQ(pending.status, 200u) << pending.body;
    EXPECT_EQ(pending.peer_fingerprint, cert->sha256_fingerprint);
}

TEST(KernelExecutable, StartUpMakesTheHomePrivateAndSweepsTemporaryFilesOfDeadWriters) {
    namespace fs = std::filesystem;
    vestral::testing::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path models = home / "models";
    fs::create_directories(models);
    fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const std::string live = std::to_string(::getpid());
    // A pack written under a staged import name, killed while the file was being written.
    const fs::path nested = models / ("..local-import.vestral-write-" + dead + "-1.vstr.vestral-write-" + dead + "-2.tmp");
    const fs::path staged = models / (".local-import.vestral-write-" + dead + "-3.vstr");
    const fs::path running = models / (".local-import.vestral-write-" + live + "-1.vstr");
    // A writer killed and not yet reaped by its parent, and a file older than the process that has
    // its writer's pid now: both writers are gone.
    const pid_t unreaped = ::fork();
    if (unreaped == 0) ::_exit(0);
    const fs::path killed = models / (".local-import.vestral-write-" + std::to_string(unreaped) + "-1.vstr");
    const fs::path reused = models / (".local-import.vestral-write-" + live + "-2.vstr");
    // What a model removal had set aside when its kernel died, and one a running kernel holds.
    const fs::path set_aside = models / (".removing.vestral-write-" + dead + "-1.tmp");
    const fs::path setting_aside = models / (".removing.vestral-write-" + live + "-1.tmp");
    for (const auto& p : {set_aside, setting_aside}) fs::create_directories(p / "0");
    vestral::testing::write_bytes(set_aside / "0" / "content", "pack");
    for (const auto& p : {nested, staged, running, killed, reused}) vestral::testing::write_bytes(p, "partial");
    fs::last_write_time(reused, fs::last_write_time(reused) - std::chrono::hours(24));
    const auto ended = [&] {
        std::string line;
        std::getline(std::ifstream("/proc/" + std::to_string(unreaped) + "/stat"), line);
        return line.find(") Z ") != std::string::npos;
    };
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    ServingKernel kernel = serve_kernel({"--no-model"}, home.string());
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(reused));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_FALSE(fs::exists(set_aside));
    EXPECT_TRUE(fs::exists(setting_aside / "0"));
    ::waitpid(unreaped, nullptr, 0);
    EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
    RawReply put = send_plain(kernel.port, {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt, R"({"preferences":{"language":"fr"}})"});
    EXPECT_EQ(put.status, 200u) << put.body;
    stop(kernel.child);
    EXPECT_EQ(fs::status(home / "config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A removal killed on a full disk, once it has set the pack aside: a kernel started while it still
// runs leaves what it set aside alone, the next start after its death removes all of it, and the
// pack stays removed with its space free again.
TEST(KernelExecutable, StartUpFinishesARemovalKilledOnAFullDisk) {
    vestral::testing::with_own_mounts([] {
        namespace fs = std::filesystem;
        vestral::testing::TempDir dir;
        const fs::path home = dir / "home";
        vestral::testing::SmallDisk disk(home, "size=64m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        const fs::path models = config::resolve_models_dir_for_home(home);
        const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
        ASSERT_TRUE(fixture);
        auto imported = pack_import::import_local_path_into_store(models, *fixture);
        ASSERT_TRUE(imported) << imported.error().message;
        const model_store::InstalledPack pack = imported->installed;
        const auto set_aside = [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(models)) {
                if (entry.path().filename().string().starts_with(".removing.")) names.push_back(entry.path().filename().string());
            }
            return names;
        };
        // The store's lock file, which every install through the kernel leaves.
        ASSERT_TRUE(model_store::lock_default_selection(home));
        ASSERT_TRUE(disk.leave_inodes(0)) << std::strerror(errno);

        // The removal stops where it asks to stop serving the pack, with all of it set aside.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t remover = ::fork();
        if (remover == 0) {
            (void)remove_installed_packs(home, pack.model_id, fs::path(pack.path), [&] {
                (void)!::write(ready[1], "x", 1);
                ::pause();
                return false;
            });
            ::_exit(1);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool stopped = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!stopped) {
            ::kill(remover, SIGKILL);
            ::waitpid(remover, nullptr, 0);
            FAIL() << "the removal did not get to set the pack aside";
        }
        const std::vector<std::string> held = set_aside();
        EXPECT_FALSE(held.empty());
        EXPECT_FALSE(fs::exists(pack.path));
        {
            ServingKernel kernel = serve_kernel({"--no-model"}, home.string());
            EXPECT_NE(kernel.port, 0);
            stop(kernel.child);
        }
        EXPECT_EQ(set_aside(), held) << "a running removal's files were swept";

        ::kill(remover, SIGKILL);
        ::waitpid(remover, nullptr, 0);
        ServingKernel kernel = serve_kernel({"--no-model"}, home.string());
        StoppedOnExit stops{kernel.child};
        ASSERT_NE(kernel.port, 0);
        EXPECT_TRUE(set_aside().empty());
        EXPECT_FALSE(fs::exists(pack.path));
        const auto listing = model_store::list_installed_packs(home);
        ASSERT_TRUE(listing);
        EXPECT_TRUE(listing->packs.empty());
        EXPECT_TRUE(listing->issues.empty());
        struct statvfs sv {};
        ASSERT_EQ(::statvfs(home.c_str(), &sv), 0);
        EXPECT_GT(sv.f_ffree, 0u);
    });
}

// A kernel killed while it wrote a reference (or a pull's ETag note, or a backend record) leaves
// the atomic write's staging file: the next start removes those of dead writers in the store's
// folders and beside the backend records too, never a running writer's, a link, or anything a
// link leads to.
TEST(KernelExecutable, StartUpSweepsTheStoresStagingFilesOfDeadWriters) {
    namespace fs = std::filesystem;
    vestral::testing::TempDir dir;
    const fs::path models = dir / "home" / "models";
    const fs::path outside = dir / "outside";
    const fs::path digest = models / "objects" / "sha256" / std::string(64, 'a');
    const fs::path qualification = dir / "home" / "backends" / "qualification";
    for (const auto& folder : {models / "refs" / "m", digest, qualification, outside}) fs::create_directories(folder);
    fs::create_directory_symlink(outside, models / "refs" / "linked");
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const auto staged = [](pid_t pid, uint64_t n) { return staging_file_name(static_cast<uint32_t>(pid), 1, n); };
    struct Case {
        fs::path path;
        bool kept;
    };
    const std::vector<Case> cases = {
        {models / "refs" / "m" / staged(gone, 1), false},
        {models / "refs" / staged(gone, 2), false},
        {digest / staged(gone, 3), false},
        {models / staged(gone, 4), false},
        {models / "refs" / "m" / staged(::getpid(), 5), true},
        {models / "refs" / "m" / "q8_0.json", true},
        {outside / staged(gone, 6), true},
        {qualification.parent_path() / staged(gone, 8), false},
        {qualification / staged(gone, 9), false},
        {qualification / staged(::getpid(), 10), true},
    };
    for (const Case& c : cases) vestral::testing::write_bytes(c.path, "partial");
    const fs::path link = models / "refs" / "m" / staged(gone, 7);
    fs::create_symlink(outside / staged(gone, 6), link);

    ServingKernel kernel = serve_kernel({"--no-model"}, (dir / "home").string());
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
    EXPECT_TRUE(fs::is_symlink(link));
    stop(kernel.child);
}

TEST(KernelExecutable, AKilledKernelRestartsOnItsPortAtOnce) {
    vestral::testing::TempDir dir;
    ServingKernel first = serve_kernel({"--no-model"}, dir.path().string());
    ASSERT_NE(first.port, 0);
    // The kernel closes each connection first, so its side of the port sits in TIME-WAIT.
    ASSERT_EQ(send_plain(first.port, {"GET", "/health"}).status, 200u);
    ::kill(first.child.pid, SIGKILL);
    wait_exit(first.child.pid);
    ::close(first.child.out);
    const std::string addr = "127.0.0.1:" + std::to_string(first.port);
    Child second = start_kernel({"serve", "--addr", addr, "--backend", "native", "--no-model"}, dir.path().string());
    const std::string line = read_line(second.out);
    EXPECT_NE(line.find("serving http://" + addr + " "), std::string::npos) << line;
    EXPECT_EQ(send_plain(first.port, {"GET", "/health"}).status, 200u);
    stop(second);
}

}  // namespace
}  // namespace vestral::kernel
