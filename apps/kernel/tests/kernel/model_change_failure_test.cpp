// A model removal or a default switch that fails part-way changes nothing: the installed packs,
// the served model, the stored default and config.json stay as they were, what was loaded for the
// change is let go, and the error says what to do; a removal whose last delete fails still goes
// through. The failures are forced with paths no rename (or delete) may touch and with a
// config.json that cannot be read. A switch to a copy of the served pack lets none of its runtime go.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "arch/builtin_inventory.h"
#include "common/sha256.h"
#include "config/paths.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "kernel_state.h"
#include "model_store/selection_commit.h"
#include "model_store/selection_lock.h"
#include "model_store/store_listing.h"
#include "pack_import/local_path_import.h"
#include "small_disk.h"
#include "test_support.h"
#include "wrapped_whisper.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;

// The pack contents the executor was asked to drop.
std::mutex dropped_mutex;
std::vector<std::string> dropped_keys;
arch::ExecutorFactory plain_whisper = nullptr;

class ReleaseRecorder final : public ForwardingExecutor {
public:
    using ForwardingExecutor::ForwardingExecutor;
    void release_pack(std::string_view key) override {
        {
            std::lock_guard lock(dropped_mutex);
            dropped_keys.emplace_back(key);
        }
        inner_->release_pack(key);
    }
};

registry::BuiltinExecutorPair recording_whisper() {
    registry::BuiltinExecutorPair pair = plain_whisper();
    pair.batch = std::make_shared<ReleaseRecorder>(std::move(pair.batch));
    return pair;
}

std::size_t drop_count() {
    std::lock_guard lock(dropped_mutex);
    return dropped_keys.size();
}

// While one lives, renames out of or into its path (the path itself or anything below it) fail
// with EPERM, as for a file or folder no one may change; or, when it refuses deletes, so do the
// deletes of what is inside its path. Root may change any folder, so the test binary stands in
// its own rename, renameat and unlinkat for the C library's, which the kernel's moves and
// deletes all reach.
enum class Refused { Renames, Deletes };
std::mutex locked_mutex;
std::optional<fs::path> locked_path;
Refused locked_kind = Refused::Renames;

bool under_locked(const char* path, Refused kind = Refused::Renames) {
    std::lock_guard lock(locked_mutex);
    if (!locked_path || locked_kind != kind) return false;
    const std::string p = fs::path(path).lexically_normal().string(), l = locked_path->string();
    return p == l || (p.size() > l.size() && p.starts_with(l) && p[l.size()] == '/');
}

class Locked {
public:
    explicit Locked(const fs::path& path, Refused kind = Refused::Renames) {
        std::lock_guard lock(locked_mutex);
        locked_path = path.lexically_normal();
        locked_kind = kind;
    }
    ~Locked() {
        std::lock_guard lock(locked_mutex);
        locked_path.reset();
    }
    Locked(const Locked&) = delete;
};

// While one lives, the first rename onto its path goes through and every later one fails with
// EPERM, as for a file that could be written once and then no more.
std::optional<fs::path> once_path;
int once_renames = 0;

bool refused_after_first(const char* to) {
    std::lock_guard lock(locked_mutex);
    if (!once_path || fs::path(to).lexically_normal() != *once_path) return false;
    return once_renames++ > 0;
}

class ReplacedOnce {
public:
    explicit ReplacedOnce(const fs::path& path) {
        std::lock_guard lock(locked_mutex);
        once_path = path.lexically_normal();
        once_renames = 0;
    }
    ~ReplacedOnce() {
        std::lock_guard lock(locked_mutex);
        once_path.reset();
    }
    ReplacedOnce(const ReplacedOnce&) = delete;
};

// A home with the tiny Whisper fixture installed, on executors whose dropped_keys are recorded.
struct Home {
    vestral::testing::TempDir dir;
    fs::path home = dir / "home";
    fs::path models = config::resolve_models_dir_for_home(home);
    model_store::InstalledPack tiny;
    KernelState state;
};

void install(Home& h) {
    const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture);
    auto imported = pack_import::import_local_path_into_store(h.models, *fixture);
    ASSERT_TRUE(imported) << imported.error().message;
    h.tiny = imported->installed;
    h.state.home = h.home;
    h.state.options.backend = "native";
    auto services = services_with_wrapped_whisper<plain_whisper, recording_whisper>();
    ASSERT_TRUE(services) << services.error().to_string();
    h.state.services = *services;
}

// A pack the store lists but no executor loads.
model_store::InstalledPack add_listed_pack(const fs::path& home, const fs::path& models) {
    const std::string digest = sha256_hex("GGUFpack");
    fs::create_directories(models / "objects" / "sha256" / digest);
    vestral::testing::write_bytes(models / "objects" / "sha256" / digest / "content", "GGUFpack");
    fs::create_directories(models / "refs" / "whisper-old");
    vestral::testing::write_bytes(models / "refs" / "whisper-old" / "q8_0.json",
                                  R"({"model_id":"whisper-old","display_name":"d","quant":"q8_0","suffix":"q8_0","pull":"whisper-old:q8_0",)"
                                  R"("filename":"f.vstr","path":"/x","url":"u","hf_revision":"r","sha256":")" +
                                      digest + R"(","size_bytes":8,"installed_at_unix_seconds":1,"source":null})");
    auto packs = model_store::into_installed_packs(model_store::list_installed_packs(home).value());
    auto old = std::find_if(packs.begin(), packs.end(), [](const auto& p) { return p.model_id == "whisper-old"; });
    EXPECT_NE(old, packs.end());
    return *old;
}

// The same, committed as the default.
model_store::InstalledPack add_committed_default(const fs::path& home, const fs::path& models) {
    const model_store::InstalledPack old = add_listed_pack(home, models);
    EXPECT_TRUE(model_store::commit_default_selection(home, old, "whisper").has_value());
    return old;
}

json::Value get_json(uint16_t port, const std::string& path) {
    const RawReply reply = send_plain(port, {"GET", path});
    auto value = json::parse(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : json::Value{};
}

std::vector<std::string> pulls_of(const json::Value& list) {
    std::vector<std::string> pulls;
    for (const auto& entry : *list.find("data")->as_array()) pulls.push_back(*entry.find("pull")->as_string());
    return pulls;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ModelRemovalFailure, AFileItCannotMoveLeavesThePackInstalledAndServed) {
    struct Case {
        const char* name;
        fs::path (*locked)(const Home&);
    } cases[] = {
        {"its reference's folder", [](const Home& h) { return h.models / "refs" / h.tiny.model_id; }},
        {"its content's folder", [](const Home& h) { return h.models / "objects" / "sha256" / h.tiny.sha256; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        ASSERT_NO_FATAL_FAILURE(install(h));
        h.state.model->bind(load_bound_pack(h.tiny.path, h.home, h.state.services));
        ASSERT_TRUE(h.state.model->current()->model);
        RunningKernel kernel(h.state);
        const std::string remove = "/v1/models/" + h.tiny.model_id;
        const std::vector<std::string> store = entries_of(h.models);
        const std::size_t released_before = drop_count();
        {
            Locked locked(c.locked(h));
            const RawReply refused = send_plain(kernel.port(), {"DELETE", remove});
            EXPECT_EQ(refused.status, 500u) << refused.body;
            EXPECT_NE(refused.body.find("Nothing was removed; make sure the models folder can be written to"), std::string::npos)
                << refused.body;
            EXPECT_EQ(pulls_of(get_json(kernel.port(), "/v1/models/local")), std::vector<std::string>{h.tiny.pull});
            EXPECT_EQ(pulls_of(get_json(kernel.port(), "/v1/models")), std::vector<std::string>{h.tiny.pull});
            EXPECT_EQ(*get_json(kernel.port(), "/health").find("model_resident")->as_bool(), true);
            EXPECT_EQ(drop_count(), released_before);
            EXPECT_EQ(entries_of(h.models), store);
        }
        // Once the folder may change again, the same removal goes through whole.
        const RawReply removed = send_plain(kernel.port(), {"DELETE", remove});
        ASSERT_EQ(removed.status, 200u) << removed.body;
        EXPECT_TRUE(pulls_of(get_json(kernel.port(), "/v1/models/local")).empty());
        EXPECT_TRUE(pulls_of(get_json(kernel.port(), "/v1/models")).empty());
        EXPECT_EQ(drop_count(), released_before + 1);
        EXPECT_FALSE(fs::exists(h.models / "refs" / h.tiny.model_id));
        EXPECT_FALSE(fs::exists(h.tiny.path));
        EXPECT_EQ(entries_of(h.models), store);
    }
}

// A removal whose set-aside files cannot be deleted still goes through; the folder they are left
// in holds the removed pack's disk space, and the next removal in the same kernel deletes it.
TEST(ModelRemovalFailure, FilesLeftBehindGoAtTheNextRemoval) {
    struct Case {
        const char* name;
        bool other_installed;  // the next removal takes another pack, else it finds nothing
        unsigned status;
    } cases[] = {{"of another model", true, 200u}, {"of the model already removed", false, 404u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        ASSERT_NO_FATAL_FAILURE(install(h));
        const model_store::InstalledPack other = add_listed_pack(h.home, h.models);
        RunningKernel kernel(h.state);
        const std::vector<std::string> store = entries_of(h.models);
        {
            Locked undeletable(h.models, Refused::Deletes);
            const RawReply removed = send_plain(kernel.port(), {"DELETE", "/v1/models/" + h.tiny.model_id});
            ASSERT_EQ(removed.status, 200u) << removed.body;
        }
        EXPECT_EQ(pulls_of(get_json(kernel.port(), "/v1/models/local")), std::vector<std::string>{other.pull});
        std::vector<std::string> left = entries_of(h.models);
        std::erase_if(left, [&](const std::string& name) { return std::find(store.begin(), store.end(), name) != store.end(); });
        ASSERT_EQ(left.size(), 2u) << "its reference and its content are left";
        for (const std::string& name : left) {
            EXPECT_TRUE(name.starts_with(".removing.vestral-write-" + std::to_string(::getpid()) + "-")) << name;
        }
        EXPECT_EQ(std::count_if(left.begin(), left.end(),
                                [&](const std::string& name) { return fs::exists(h.models / name / fs::path(h.tiny.path).filename()); }),
                  1)
            << "the removed pack's content is what is left";

        const std::string next = c.other_installed ? other.model_id : h.tiny.model_id;
        const RawReply again = send_plain(kernel.port(), {"DELETE", "/v1/models/" + next});
        EXPECT_EQ(again.status, c.status) << again.body;
        EXPECT_EQ(entries_of(h.models), store);
    }
}

// On a disk with no room for one more file or folder a removal still goes through whole, served
// model or not, and the space it frees is free again.
TEST(ModelRemovalFailure, AFullDiskStillLetsAModelGo) {
    vestral::testing::with_own_mounts([] {
        for (const bool served : {true, false}) {
            SCOPED_TRACE(served ? "the served model" : "a model not served");
            Home h;
            vestral::testing::SmallDisk disk(h.home, "size=64m");
            ASSERT_TRUE(disk.mounted) << std::strerror(errno);
            ASSERT_NO_FATAL_FAILURE(install(h));
            const model_store::InstalledPack other = add_listed_pack(h.home, h.models);
            if (served) h.state.model->bind(load_bound_pack(h.tiny.path, h.home, h.state.services));
            RunningKernel kernel(h.state);
            const std::vector<std::string> store = entries_of(h.models);
            const std::size_t released_before = drop_count();
            // The store's lock file, which every install through the kernel leaves.
            ASSERT_TRUE(model_store::lock_default_selection(h.home));
            ASSERT_TRUE(disk.leave_inodes(0)) << std::strerror(errno);

            const RawReply removed = send_plain(kernel.port(), {"DELETE", "/v1/models/" + h.tiny.model_id});
            ASSERT_EQ(removed.status, 200u) << removed.body;
            EXPECT_EQ(pulls_of(get_json(kernel.port(), "/v1/models/local")), std::vector<std::string>{other.pull});
            EXPECT_EQ(drop_count(), released_before + (served ? 1 : 0));
            EXPECT_FALSE(fs::exists(h.models / "refs" / h.tiny.model_id));
            EXPECT_FALSE(fs::exists(h.tiny.path));
            EXPECT_EQ(entries_of(h.models), store);
            struct statvfs sv {};
            ASSERT_EQ(::statvfs(h.home.c_str(), &sv), 0);
            EXPECT_GT(sv.f_ffree, 0u);
        }
    });
}

TEST(DefaultSwitchFailure, AConfigItCannotUpdateKeepsThePreviousDefault) {
    vestral::testing::with_own_mounts([] {
        enum class Fault { Unreadable, Unreplaceable, DiskFull };
        struct Case {
            const char* name;
            Fault fault;
            unsigned status;
            const char* named;   // the file the answer names
            const char* advice;  // what the answer says to do
        } cases[] = {
            {"config.json that is not JSON", Fault::Unreadable, 500u, "config.json", "Repair or remove the file this names"},
            {"config.json that cannot be replaced", Fault::Unreplaceable, 500u, "config.json", "Repair or remove the file this names"},
            {"a disk with no room for the selection", Fault::DiskFull, 507u, "default-selection.json", "Free some disk space"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Home h;
            std::optional<vestral::testing::SmallDisk> disk;
            if (c.fault == Fault::DiskFull) {
                disk.emplace(h.home, "size=64m");
                ASSERT_TRUE(disk->mounted) << std::strerror(errno);
            }
            ASSERT_NO_FATAL_FAILURE(install(h));
            const model_store::InstalledPack old = add_committed_default(h.home, h.models);
            h.state.model->bind(BoundPack{.path = old.path, .model_id = old.model_id, .pull = old.pull});
            RunningKernel kernel(h.state);
            const fs::path config = h.home / "config.json";
            const fs::path selection = h.home / "default-selection.json";
            if (c.fault == Fault::Unreadable) vestral::testing::write_bytes(config, "{");
            const std::string config_before = vestral::testing::read_bytes(config);
            const std::string selection_before = vestral::testing::read_bytes(selection);
            const std::string choose = R"({"pull":")" + h.tiny.pull + R"("})";
            const std::size_t released_before = drop_count();
            {
                std::optional<Locked> locked;
                if (c.fault == Fault::Unreplaceable) locked.emplace(config);
                if (disk) {
                    ASSERT_TRUE(disk->leave_inodes(0)) << std::strerror(errno);
                }
                const RawReply refused = send_plain(kernel.port(), {"POST", "/v1/models/default", std::nullopt, std::nullopt, std::nullopt, choose});
                EXPECT_EQ(refused.status, c.status) << refused.body;
                EXPECT_NE(refused.body.find("the default model was not committed and the previous one stays"), std::string::npos) << refused.body;
                EXPECT_NE(refused.body.find(c.named), std::string::npos) << refused.body;
                EXPECT_NE(refused.body.find(c.advice), std::string::npos) << refused.body;
            }
            EXPECT_EQ(vestral::testing::read_bytes(selection), selection_before);
            EXPECT_EQ(vestral::testing::read_bytes(config), config_before);
            const json::Value now = get_json(kernel.port(), "/v1/models/default");
            EXPECT_EQ(*now.find("default_pull")->as_string(), old.pull);
            EXPECT_EQ(*now.find("activation")->as_string(), "committed");
            EXPECT_EQ(pulls_of(get_json(kernel.port(), "/v1/models")), std::vector<std::string>{old.pull});
            // What the switch loaded is let go again.
            EXPECT_EQ(drop_count(), released_before + 1);

            // With config.json repaired, or room made, the same switch goes through.
            if (c.fault == Fault::Unreadable) fs::remove(config);
            if (disk) {
                ASSERT_TRUE(disk->leave_inodes(16)) << std::strerror(errno);
            }
            const RawReply switched = send_plain(kernel.port(), {"POST", "/v1/models/default", std::nullopt, std::nullopt, std::nullopt, choose});
            ASSERT_EQ(switched.status, 200u) << switched.body;
            EXPECT_EQ(pulls_of(get_json(kernel.port(), "/v1/models")), std::vector<std::string>{h.tiny.pull});
        }
    });
}

// When config.json cannot follow the new selection and the previous selection cannot be put
// back either, the new one stays stored: the kernel serves it, as its next start would, and the
// answer says config.json is out of line rather than that the previous default stays.
TEST(DefaultSwitchFailure, ASelectionThatCannotBePutBackIsServedAndReported) {
    Home h;
    ASSERT_NO_FATAL_FAILURE(install(h));
    const model_store::InstalledPack old = add_committed_default(h.home, h.models);
    h.state.model->bind(BoundPack{.path = old.path, .model_id = old.model_id, .pull = old.pull});
    RunningKernel kernel(h.state);
    const fs::path config = h.home / "config.json";
    const std::string config_before = vestral::testing::read_bytes(config);
    {
        Locked locked(config);
        ReplacedOnce once(h.home / "default-selection.json");
        const RawReply refused = send_plain(kernel.port(), {"POST", "/v1/models/default", std::nullopt, std::nullopt, std::nullopt,
                                                            R"({"pull":")" + h.tiny.pull + R"("})"});
        EXPECT_EQ(refused.status, 500u) << refused.body;
        for (const std::string& named : {"the default model is now " + h.tiny.pull, std::string("config.json"),
                                         std::string("could not be put back")}) {
            EXPECT_NE(refused.body.find(named), std::string::npos) << named << " in " << refused.body;
        }
        // The desktop would read these words as a switch that changed nothing.
        EXPECT_EQ(refused.body.find("not committed"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(vestral::testing::read_bytes(config), config_before);
    const json::Value now = get_json(kernel.port(), "/v1/models/default");
    EXPECT_EQ(*now.find("default_pull")->as_string(), h.tiny.pull);
    EXPECT_EQ(*now.find("activation")->as_string(), "committed");
    EXPECT_EQ(pulls_of(get_json(kernel.port(), "/v1/models")), std::vector<std::string>{h.tiny.pull});
}

// A switch to the installed pack from a copy of its bytes keeps the one runtime both run on.
TEST(DefaultSwitch, FromACopyOfThePackKeepsTheRuntimeTheyShare) {
    Home h;
    ASSERT_NO_FATAL_FAILURE(install(h));
    const fs::path copy = h.dir / "copy.vstr";
    fs::copy_file(h.tiny.path, copy);
    h.state.model->bind(load_bound_pack(copy, h.home, h.state.services));
    ASSERT_TRUE(h.state.model->current()->model) << h.state.model->current()->refusal.value_or("");
    RunningKernel kernel(h.state);
    const std::size_t released_before = drop_count();
    const RawReply switched = send_plain(kernel.port(), {"POST", "/v1/models/default", std::nullopt, std::nullopt, std::nullopt,
                                                         R"({"pull":")" + h.tiny.pull + R"("})"});
    EXPECT_EQ(switched.status, 200u) << switched.body;
    EXPECT_EQ(h.state.model->current()->path, h.tiny.path);
    EXPECT_EQ(drop_count(), released_before);
}

}  // namespace
}  // namespace vestral::kernel

namespace {

// The path `name` names relative to the folder `dir` is open on (or to the working folder).
std::string path_at(int dir, const char* name) {
    if (name[0] == '/' || dir == AT_FDCWD) return name;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
    return (folder / name).string();
}

template <typename F>
F real_function(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto real = real_function<int (*)(const char*, const char*)>("rename");
    if (vestral::kernel::under_locked(from) || vestral::kernel::under_locked(to) || vestral::kernel::refused_after_first(to)) {
        errno = EPERM;
        return -1;
    }
    return real(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto real = real_function<int (*)(int, const char*, int, const char*)>("renameat");
    const std::string target = path_at(to_dir, to);
    if (vestral::kernel::under_locked(path_at(from_dir, from).c_str()) || vestral::kernel::under_locked(target.c_str()) ||
        vestral::kernel::refused_after_first(target.c_str())) {
        errno = EPERM;
        return -1;
    }
    return real(from_dir, from, to_dir, to);
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
    static const auto real = real_function<int (*)(int, const char*, int)>("unlinkat");
    if (vestral::kernel::under_locked(path_at(dir, name).c_str(), vestral::kernel::Refused::Deletes)) {
        errno = EPERM;
        return -1;
    }
    return real(dir, name, flags);
}
