// The served model let go once it has sat unused for the idle-unload delay of the preferences,
// on the tiny Whisper fixture over HTTP and the realtime socket: its executor's memory goes back,
// never under a use, and the next transcription loads it again and gives the same text. The memory is the broker's: a
// run also keeps a speech detector for its worker (one here), which goes by the same delay.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/paths.h"
#include "curl_exchange.h"
#include "family_checkpoints.h"
#include "kernel_fixture.h"
#include "live_events.h"
#include "memory_admission/execution_memory_ledger.h"
#include "pack_import/local_path_import.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "tiny_whisper_pack.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
using namespace std::chrono_literals;

class IdleUnload : public ::testing::Test {
protected:
    // The kernel on the fixture's pack, its delays measured on `now`.
    void serve() {
        const auto pack = dir / "tiny.vstr";
        auto written = write_tiny_whisper_pack(pack);
        ASSERT_TRUE(written) << written.error();
        fixture = *written;
        serve(pack);
    }
    // The kernel on `pack`.
    void serve(const std::filesystem::path& pack) {
        auto built = registry::build_native_execution_services();
        ASSERT_TRUE(built) << built.error().to_string();
        services = *built;
        // The ledger is the process's: what earlier work left booked in it is not this model's.
        unbound = booked();
        KernelState state;
        state.home = home;
        state.services = services;
        state.model = std::make_shared<BoundModel>([this] { return now.load(); });
        state.model->unload_when_idle(state.home, state.services);
        state.speech_gates = std::make_shared<SpeechGates>([this] { return now.load(); });
        state.speech_gates->unload_when_idle(state.home);
        model = state.model;
        gates = state.speech_gates;
        model->bind(load_bound_pack(pack, state.home, state.services));
        ASSERT_TRUE(model->current()->model) << model->current()->refusal.value_or("");
        ServerLimits limits;
        limits.job_workers = 1;
        kernel.emplace(std::move(state), std::nullopt, std::nullopt, limits);
    }
    void prefer(const std::string& idle_unload) {
        std::filesystem::create_directories(home);
        vestral::testing::write_bytes(home / "config.json", R"({"preferences": {"idle_unload": ")" + idle_unload + R"("}})");
    }
    // `d` passes: what is then due is released.
    void pass(std::chrono::seconds d) {
        now = now.load() + d;
        release_due();
    }
    void release_due() {
        model->release_due();
        gates->release_due();
    }
    // Whether /health tells the desktop the model is loaded.
    bool resident() {
        Http h = curl(kernel->port(), {}, "/health");
        const json::Value health = h.json();
        const json::Value* flag = health.find("model_resident");
        const bool* said = flag != nullptr ? flag->as_bool() : nullptr;
        EXPECT_NE(said, nullptr) << h.status << " " << h.body;
        return said != nullptr && *said;
    }
    // The system memory the executor holds booked.
    std::uint64_t booked() const { return services->broker()->domain_snapshot(memory_admission::MemoryDomain::system_memory()).committed; }
    // The sample's text, once the run has let go of the model and a release due then is done.
    std::string transcribe() {
        Http h = curl(kernel->port(), {"-F", "file=@" + (fixture / "samples" / "s3_sentence.wav").string(), "-F", "model=whisper-1"},
                      "/v1/audio/transcriptions");
        EXPECT_EQ(h.status, 200u) << h.body;
        for (int i = 0; i < 1000 && model->active_uses() > held; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(model->active_uses(), held);
        release_due();
        return h.status == 200 ? text_at(h.json(), "text") : std::string();
    }
    // A request of the sample refused before it runs, for its model and its execution target.
    void refuse(const std::string& model_name, const std::string& target) {
        Http h = curl(kernel->port(),
                      {"-F", "file=@" + (fixture / "samples" / "s3_sentence.wav").string(), "-F", "model=" + model_name, "-F", "execution_target=" + target},
                      "/v1/audio/transcriptions");
        EXPECT_EQ(h.status, 400u) << h.body;
        EXPECT_EQ(model->active_uses(), held);
        release_due();
    }
    // A live session of the model on the execution target, over the realtime socket: `refused`,
    // its start is refused and the socket closes; else it starts and its client then closes it.
    // Returns once its use is over and a release due then is done.
    void live(const std::string& model_name, const std::string& target, bool refused) {
        RawWebSocket ws(kernel->port());
        ASSERT_EQ(ws.status(), 101u) << ws.head();
        const std::string start =
            R"({"type":"session.start","session":{"model":")" + model_name + R"(","execution_target":")" + target + R"("}})";
        ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(start));
        const std::string_view until = refused ? "error" : "audio.input.started";
        for (std::string type; type != until;) {
            const RawWebSocket::Frame frame = ws.read_frame(std::chrono::seconds(30));
            ASSERT_EQ(frame.opcode, kTextFrame) << "the session neither started nor was refused; last event: " << type;
            const json::Value event = json::parse(frame.payload).value();
            type = text_at(event, "type");
            ASSERT_NE(type, refused ? "audio.input.started" : "error") << frame.payload;
            if (type == "error") {
                EXPECT_EQ(text_at(event, "code"), "session_start_failed") << frame.payload;
            }
        }
        if (!refused) {
            ASSERT_TRUE(ws.send_text(R"({"type":"session.close"})"));
        }
        for (RawWebSocket::Frame frame; frame.opcode != kCloseFrame;) {
            frame = ws.read_frame(std::chrono::seconds(30));
            ASSERT_NE(frame.opcode, 0) << "the socket did not close";
        }
        ws.hang_up();
        for (int i = 0; i < 1000 && model->active_uses() > held; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(model->active_uses(), held);
        release_due();
    }

    vestral::testing::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path fixture;
    registry::SharedExecutionServices services;
    std::shared_ptr<BoundModel> model;
    std::shared_ptr<SpeechGates> gates;
    std::atomic<std::chrono::steady_clock::time_point> now{};  // the reaper's thread reads it too
    int held = 0;  // uses the test holds itself
    std::uint64_t unbound = 0;  // booked before the model was bound
    std::optional<RunningKernel> kernel;
};

TEST_F(IdleUnload, AfterNowTheModelIsLoadedAgainForTheNextUseAndAnswersTheSame) {
    prefer("never");
    serve();
    const std::string text = transcribe();
    ASSERT_FALSE(text.empty());
    const std::uint64_t kept = booked();

    prefer("now");
    EXPECT_EQ(transcribe(), text);
    const std::uint64_t let_go = booked();
    EXPECT_LT(let_go, kept);
    EXPECT_EQ(gates->idle(), 0u);
    // Still told resident: the desktop's dictation would otherwise wait out its warm-up before it
    // connects, and speech past its five seconds of buffered audio would be lost while the model loads.
    EXPECT_TRUE(resident());
    EXPECT_EQ(transcribe(), text);  // loaded again, let go again
    EXPECT_EQ(booked(), let_go);

    // A use still under way (a live session's) keeps it; its end lets it go. The detector goes
    // as its own run ends.
    auto live = model->use();
    held = 1;
    EXPECT_EQ(transcribe(), text);
    EXPECT_GT(booked(), let_go) << "the model went under a use";
    live.reset();
    held = 0;
    model->release_due();
    EXPECT_EQ(booked(), let_go);
}

TEST_F(IdleUnload, ADelayRunsFromTheLastUseAndEachUseStartsItAgain) {
    prefer("2m");
    serve();
    // Bound, it is loaded: the delay runs from there.
    ASSERT_GT(booked(), unbound);
    pass(120s);
    EXPECT_EQ(booked(), unbound);

    const std::string text = transcribe();
    const std::uint64_t kept = booked();
    pass(119s);
    EXPECT_EQ(booked(), kept);
    pass(1s);
    const std::uint64_t let_go = booked();
    EXPECT_LT(let_go, kept);
    EXPECT_EQ(gates->idle(), 0u);

    // A use within the delay calls it off; a changed preference applies to the next one.
    EXPECT_EQ(transcribe(), text);
    pass(60s);
    prefer("1h");
    EXPECT_EQ(transcribe(), text);
    pass(2min);
    EXPECT_EQ(booked(), kept);
    pass(58min);
    EXPECT_EQ(booked(), let_go);

    // A live session that starts is a use of the model as well: its end starts the delay again.
    // (The file transcription's detector goes an hour after it, as the live session uses its own.)
    EXPECT_EQ(transcribe(), text);
    pass(30min);
    live("whisper-1", "auto", false);
    pass(31min);
    EXPECT_GT(booked(), let_go) << "the model went while the delay from the live session ran";
    pass(29min);
    EXPECT_EQ(booked(), let_go);

    prefer("never");
    EXPECT_EQ(transcribe(), text);
    pass(24h);
    EXPECT_EQ(booked(), kept);
}

// A family whose live start loads its model (Zipformer's checks out a runtime owner): a session
// is a use whose end starts the delay, and what a start refused after the family's load took
// again (the session's own refusals come after the family's) is let go after the delay.
TEST_F(IdleUnload, WhatALiveStartRefusedAfterAReleaseLoadsIsLetGoAfterTheDelay) {
    vestral::testing::TempDir scratch;
    const FamilyCheckpoint checkpoint = family_checkpoint("xasr_zipformer", scratch.path());
    // Looked for only when the checkpoint could not be made: it costs a process start.
    if (checkpoint.imported.empty() && !vestral::testing::python_modules_installed({"torch"})) {
        GTEST_SKIP() << "the family's checkpoint script needs torch";
    }
    ASSERT_FALSE(checkpoint.imported.empty()) << "the family's checkpoint could not be made";
    auto imported = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home), checkpoint.imported);
    ASSERT_TRUE(imported) << imported.error().message;
    prefer("2m");
    serve(imported->installed.path);
    live("whisper-1", "auto", false);
    const std::uint64_t kept = booked();
    pass(2min);
    const std::uint64_t let_go = booked();  // the model gone; what its first use keeps for the process stays
    ASSERT_LT(let_go, kept);

    live("whisper-1", "no-such-target", true);
    pass(119s);
    EXPECT_EQ(booked(), kept) << "the refused start's load is let go before the delay passed";
    pass(1s);
    EXPECT_EQ(booked(), let_go) << "what a refused start loaded is kept";
}

// A request or a live session refused before it runs never touched the model: the delay runs on
// from the last run, and after a release it loads nothing.
TEST_F(IdleUnload, ARequestRefusedBeforeItRunsIsNoUse) {
    prefer("2m");
    serve();
    ASSERT_FALSE(transcribe().empty());
    const std::uint64_t kept = booked();
    pass(2min);
    const std::uint64_t let_go = booked();  // the model and the run's detector both gone
    ASSERT_LT(let_go, kept);
    const struct {
        std::string model_name;
        std::string target;
        bool live;
    } refusals[] = {{"another-model", "auto", false}, {"whisper-1", "no-such-target", false}, {"whisper-1", "no-such-target", true}};
    for (const auto& r : refusals) {
        SCOPED_TRACE((r.live ? "live, " : "") + r.model_name + " on " + r.target);
        const auto refused = [&] { r.live ? live(r.model_name, r.target, true) : refuse(r.model_name, r.target); };
        ASSERT_FALSE(transcribe().empty());
        pass(119s);
        refused();
        EXPECT_EQ(booked(), kept);
        pass(1s);
        EXPECT_EQ(booked(), let_go) << "the refusal started the delay again";
        refused();
        EXPECT_EQ(booked(), let_go) << "a refusal loaded what was let go";
    }
}

}  // namespace
}  // namespace vestral::kernel
