// A model removal, a default switch and the timeline aligner's hold on a pack overlapping, forced
// by holding the switch's load or the default-selection lock: the removal neither takes the pack
// being bound nor acts on the pack the switch replaces, a switch chooses among the packs a
// finished removal left, and the aligner's last holder does not drop the pack a switch binds nor
// wait for the switch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "arch/builtin_inventory.h"
#include "common/sha256.h"
#include "config/paths.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "kernel_state.h"
#include "model_store/selection_lock.h"
#include "pack_import/local_path_import.h"
#include "registry/native_execution_services.h"
#include "model_routes_call.h"
#include "router.h"
#include "test_support.h"
#include "timeline_aligner.h"
#include "wrapped_whisper.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

// The next pack load, or run, of the Whisper executor waits here until the test lets it go.
using vestral::kernel::testing::Hold;
std::atomic<Hold*> next_load_hold{nullptr};
std::atomic<Hold*> next_run_hold{nullptr};
arch::ExecutorFactory built_in_whisper = nullptr;
// Whisper passes for a family that aligns, so that the aligner loads a store pack of it.
std::atomic<bool> whisper_aligns{false};
// The pack contents the executor was asked to drop.
std::mutex released_mutex;
std::vector<std::string> released;

class HeldLoadExecutor final : public vestral::kernel::testing::ForwardingExecutor {
public:
    using ForwardingExecutor::ForwardingExecutor;
    // A pack's load plans its decoder state.
    std::expected<registry::SharedDecoderStatePlan, registry::ExecutorBindingError> plan_decoder_state(
        const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const override {
        if (Hold* hold = next_load_hold.exchange(nullptr)) {
            hold->reached.count_down();
            hold->resume.wait();
        }
        return inner_->plan_decoder_state(route, request);
    }
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> execute(
        const registry::RequestExecutionPlan& request) const override {
        if (Hold* hold = next_run_hold.exchange(nullptr)) {
            hold->reached.count_down();
            hold->resume.wait();
        }
        return inner_->execute(request);
    }
    void release_pack(std::string_view key) override {
        {
            std::lock_guard lock(released_mutex);
            released.emplace_back(key);
        }
        inner_->release_pack(key);
    }
    bool supports_forced_alignment() const override { return whisper_aligns || inner_->supports_forced_alignment(); }
};

registry::BuiltinExecutorPair held_load_whisper() {
    registry::BuiltinExecutorPair pair = built_in_whisper();
    pair.batch = std::make_shared<HeldLoadExecutor>(std::move(pair.batch));
    return pair;
}

registry::SharedExecutionServices services_with_held_loads() {
    auto services = vestral::kernel::testing::services_with_wrapped_whisper<built_in_whisper, held_load_whisper>();
    EXPECT_TRUE(services) << services.error().to_string();
    return services ? *services : nullptr;
}

// A pack the store lists but no executor ever loads: the kernel serves it as it was started.
fs::path add_unloaded_pack(const fs::path& home, const std::string& model) {
    const std::string digest = sha256_hex("GGUFpack");
    const fs::path object = home / "models" / "objects" / "sha256" / digest / "content";
    fs::create_directories(object.parent_path());
    vestral::testing::write_bytes(object, "GGUFpack");
    fs::create_directories(home / "models" / "refs" / model);
    vestral::testing::write_bytes(home / "models" / "refs" / model / "q8_0.json",
                                  R"({"model_id":")" + model + R"(","display_name":"d","quant":"q8_0","suffix":"q8_0","pull":")" +
                                      model + R"(:q8_0","filename":"f.vstr","path":"/x","url":"u","hf_revision":"r","sha256":")" +
                                      digest + R"(","size_bytes":8,"installed_at_unix_seconds":1,"source":null})");
    return object;
}

TEST(ModelRemovalDuringSwitch, IsRefusedAndTheSwitchEndsAsAsked) {
    const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture);
    const registry::SharedExecutionServices services = services_with_held_loads();
    ASSERT_TRUE(services);
    struct Case {
        const char* name;
        bool removes_served;  // else the pack the switch binds
    };
    for (const Case& c : {Case{"the served pack", true}, Case{"the pack being bound", false}}) {
        SCOPED_TRACE(c.name);
        vestral::testing::TempDir dir;
        const fs::path home = dir / "home";
        const fs::path served = add_unloaded_pack(home, "whisper-old");
        auto wanted = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home), *fixture);
        ASSERT_TRUE(wanted) << wanted.error().message;
        KernelState state;
        state.home = home;
        state.services = services;
        state.model->bind(BoundPack{.path = served, .model_id = "whisper-old", .pull = "whisper-old:q8_0"});

        Hold hold;
        next_load_hold = &hold;
        auto switched = std::async(std::launch::async, [&] {
            KernelResponse reply = testing::call_model_route(state, "POST", "/v1/models/default", R"({"pull":")" + wanted->installed.pull + R"("})");
            if (next_load_hold.exchange(nullptr) != nullptr) hold.reached.count_down();  // it never loaded: no wait
            return reply;
        });
        hold.reached.wait();
        const KernelResponse removal =
            testing::call_model_route(state, "DELETE", "/v1/models/" + (c.removes_served ? std::string("whisper-old") : wanted->installed.model_id));
        hold.resume.count_down();
        const KernelResponse switch_reply = switched.get();

        EXPECT_EQ(removal.status, 409u) << removal.body;
        EXPECT_NE(removal.body.find("server is busy: the default model is being switched"), std::string::npos) << removal.body;
        ASSERT_EQ(switch_reply.status, 200u) << switch_reply.body;
        EXPECT_TRUE(fs::exists(served));
        EXPECT_TRUE(fs::exists(wanted->installed.path));
        auto listed = json::parse(testing::call_model_route(state, "GET", "/v1/models").body);
        ASSERT_TRUE(listed);
        const auto* data = listed->find("data")->as_array();
        ASSERT_EQ(data->size(), 1u);
        EXPECT_EQ(*data->front().find("pull")->as_string(), wanted->installed.pull);
        auto chosen = json::parse(testing::call_model_route(state, "GET", "/v1/models/default").body);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen->find("activation")->as_string(), "committed");
    }
}

// Whether a thread or process waits for the lock on `file`, as the kernel lists in /proc/locks.
bool lock_awaited(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

// Whether something comes to wait for the home's default-selection lock within ten seconds.
bool selection_awaited(const fs::path& home) {
    for (int i = 0; i < 1000 && !lock_awaited(home / model_store::kSelectionLockFileName); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lock_awaited(home / model_store::kSelectionLockFileName);
}

// A switch asked for while a removal of the pack it names is under way waits for the removal and
// then finds the pack not installed, instead of loading what the removal took away.
TEST(ModelRemovalBeforeSwitch, TheSwitchFindsThePackNotInstalled) {
    vestral::testing::TempDir dir;
    const fs::path home = dir / "home";
    add_unloaded_pack(home, "whisper-gone");
    KernelState state;
    state.home = home;
    // The removal stops at the selection lock, after it has begun.
    auto selection = std::make_optional(model_store::lock_default_selection(home));
    ASSERT_TRUE(*selection);
    auto removal = std::async(std::launch::async, [&] { return testing::call_model_route(state, "DELETE", "/v1/models/whisper-gone"); });
    ASSERT_TRUE(selection_awaited(home));
    auto switched = std::async(std::launch::async, [&] { return testing::call_model_route(state, "POST", "/v1/models/default", R"({"pull":"whisper-gone:q8_0"})"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the switch waits for the removal
    selection.reset();
    EXPECT_EQ(removal.get().status, 200u);
    const KernelResponse reply = switched.get();
    EXPECT_EQ(reply.status, 404u) << reply.body;
    EXPECT_NE(reply.body.find("model 'whisper-gone:q8_0' is not installed"), std::string::npos) << reply.body;
}

// A kernel state over a fresh home with the tiny Whisper fixture installed, on executors whose
// loads can be held.
struct InstalledFixture {
    vestral::testing::TempDir dir;
    fs::path home = dir / "home";
    fs::path fixture;
    std::string pull;  // the installed pack's
    KernelState state;
};

void install_fixture(InstalledFixture& installed) {
    const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture);
    installed.fixture = *fixture;
    auto wanted = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(installed.home), *fixture);
    ASSERT_TRUE(wanted) << wanted.error().message;
    installed.pull = wanted->installed.pull;
    installed.state.home = installed.home;
    installed.state.services = services_with_held_loads();
    ASSERT_TRUE(installed.state.services);
}

// The aligner's last holder of a store pack ends while a switch to that same pack has loaded it
// and not yet bound it: the executor keeps what the switch loaded.
TEST(AlignerHoldDuringSwitch, ItsLastHolderLeavesThePackTheSwitchBindsLoaded) {
    InstalledFixture installed;
    ASSERT_NO_FATAL_FAILURE(install_fixture(installed));
    const fs::path& home = installed.home;
    KernelState& state = installed.state;
    whisper_aligns = true;
    auto aligner = TimelineAligner::first(state);
    whisper_aligns = false;
    ASSERT_TRUE(aligner);
    // The switch stops at the selection lock, once it has loaded the pack.
    auto selection = std::make_optional(model_store::lock_default_selection(home));
    ASSERT_TRUE(*selection);
    auto switched = std::async(std::launch::async, [&] {
        return testing::call_model_route(state, "POST", "/v1/models/default", R"({"pull":")" + installed.pull + R"("})");
    });
    ASSERT_TRUE(selection_awaited(home));
    {
        std::lock_guard lock(released_mutex);
        released.clear();
    }
    auto dropped = std::async(std::launch::async, [&] { aligner.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the holder lets go during the switch
    selection.reset();
    dropped.get();
    const KernelResponse reply = switched.get();
    ASSERT_EQ(reply.status, 200u) << reply.body;
    std::lock_guard lock(released_mutex);
    EXPECT_TRUE(released.empty());
}

// A precise timeline waiting for the only job worker, its client gone, is withdrawn on a
// connection's thread while a default switch is held: its client (still reading) and /health are
// answered without waiting for the switch, and the pack the switch binds stays loaded.
TEST(AlignerHoldDuringSwitch, AWithdrawnTimelineDoesNotWaitForTheSwitch) {
    using namespace vestral::kernel::testing;
    InstalledFixture installed;
    ASSERT_NO_FATAL_FAILURE(install_fixture(installed));
    const fs::path& home = installed.home;
    KernelState& state = installed.state;
    whisper_aligns = true;  // each timeline request then holds the installed pack
    ServerLimits limits;
    limits.job_workers = 1;
    RunningKernel kernel(std::move(state), std::nullopt, std::nullopt, limits);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kernel.port()) + "\r\n";
    const std::string form = "--b0und4ry\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
                             vestral::testing::read_bytes(installed.fixture / "samples" / "s3_sentence.wav") +
                             "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"transcript_json\"\r\n\r\n{\"text\":\"hello\"}"
                             "\r\n--b0und4ry--\r\n";
    const std::string timeline = "POST /v1/audio/precise-timeline HTTP/1.1\r\n" + host +
                                 "Content-Type: multipart/form-data; boundary=b0und4ry\r\nContent-Length: " + std::to_string(form.size()) +
                                 "\r\n\r\n" + form;
    const std::string choice = R"({"pull":")" + installed.pull + R"("})";
    const std::string switch_request = "POST /v1/models/default HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                                       std::to_string(choice.size()) + "\r\n\r\n" + choice;
    {
        std::lock_guard lock(released_mutex);
        released.clear();
    }

    // The worker is taken by a first timeline, stopped as it aligns.
    Hold running;
    next_run_hold = &running;
    auto first = std::async(std::launch::async, [&] { return send_raw(kernel.port(), timeline, std::chrono::seconds(60)); });
    const bool worker_taken = reached(running);
    // The switch stops at the selection lock, once it has loaded the pack.
    auto selection = std::make_optional(model_store::lock_default_selection(home));
    auto switched = std::async(std::launch::async, [&] { return send_raw(kernel.port(), switch_request, std::chrono::seconds(60)); });
    const bool switch_held = selection_awaited(home);
    EXPECT_TRUE(worker_taken && switch_held);

    const RawReply withdrawn = send_raw(kernel.port(), timeline, std::chrono::seconds(5), true);
    EXPECT_EQ(withdrawn.status, 409u) << withdrawn.body;
    EXPECT_NE(withdrawn.body.find("the precise timeline was canceled"), std::string::npos) << withdrawn.body;
    EXPECT_EQ(send_raw(kernel.port(), "GET /health HTTP/1.1\r\n" + host + "\r\n", std::chrono::seconds(5)).status, 200u);

    selection.reset();
    next_run_hold = nullptr;
    running.resume.count_down();
    const RawReply reply = switched.get();
    EXPECT_EQ(reply.status, 200u) << reply.body;
    first.get();
    whisper_aligns = false;
    std::lock_guard lock(released_mutex);
    EXPECT_TRUE(released.empty());
}

}  // namespace
}  // namespace vestral::kernel
