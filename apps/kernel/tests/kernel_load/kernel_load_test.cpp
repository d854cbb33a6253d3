// The kernel executable under load, on the tiny Whisper fixture: long transcriptions run on the
// job workers while /health, progress and cancel keep answering; a client that hangs up cancels
// its run; stalled uploads cannot lock out /health; SIGTERM answers every request in flight
// before the kernel exits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "curl_exchange.h"
#include "http_server.h"
#include "kernel_process.h"
#include "test_support.h"
#include "text_patterns.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

// Copies of the fixture's 40 s clip in the long one: no run ends before the test is done with it.
constexpr int kClipRepeats = 20;
// The most a request that must stay live may take: a liveness bound, not a speed goal, and well
// under a run of the long clip, which a blocked connection thread would wait for.
constexpr int kLiveSeconds = 3;

bool is_filed(const json::Value& progress) { return progress.find("state") != nullptr; }
bool is_transcribing(const json::Value& progress) { return text_at(progress, "phase") == "transcribing"; }

// A loopback connection that sent `bytes`; -1 when it could not.
int send_on_new_connection(std::uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

class KernelLoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
        ASSERT_TRUE(fixture.has_value());
        imported = import_as_default(*fixture, home.path());
        const std::string clip = wav_pcm16(*fixture / "samples" / "s6_joined_40s.wav");
        ASSERT_FALSE(clip.empty());
        std::string pcm;
        for (int i = 0; i < kClipRepeats; ++i) pcm += clip;
        write_wav_pcm16(long_clip, pcm);
        // One thread each keeps a run long on a fast machine too, so it outlasts the test.
        vestral::testing::ScopedEnv one_thread("VESTRAL_GGML_CPU_THREADS", "1");
        kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    }
    void TearDown() override { stop(kernel.child); }

    void expect_bad_file_refused_at_once(const std::function<Http(const fs::path&)>& send);

    // A transcription of the long clip filed under `id`; the client gives up after `seconds`.
    std::future<Http> start(const std::string& id, int seconds = 120) {
        return std::async(std::launch::async, [this, id, seconds] {
            return curl(kernel.port,
                        {"-F", "file=@" + long_clip.string(), "-F", "model=" + imported.model, "-F", "response_format=json",
                         "-F", "transcription_id=" + id},
                        "/v1/audio/transcriptions", seconds);
        });
    }

    // Uploads the long clip under `id` on a connection of its own, and hangs up once its progress
    // shows `phase`: the client is gone while the run is known to be in that phase.
    void hang_up_in(const std::string& id, const std::string& phase) {
        const std::string part = "--b\r\nContent-Disposition: form-data; name=";
        std::string body = part + "\"file\"; filename=\"long.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                           vestral::testing::read_bytes(long_clip) + "\r\n";
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"model", imported.model},
                                          {"response_format", "json"},
                                          {"transcription_id", id}}) {
            body += part + "\"" + name + "\"\r\n\r\n" + value + "\r\n";
        }
        body += "--b--\r\n";
        const std::string head = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kernel.port) +
                                 "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        const int fd = send_on_new_connection(kernel.port, head + body);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(wait_until({id}, 1, [&](const json::Value& p) { return text_at(p, "phase") == phase; })) << id;
        ::close(fd);
    }

    Http progress(const std::string& id, int seconds = 10) {
        return curl(kernel.port, {}, "/v1/audio/transcriptions/" + id + "/progress", seconds);
    }

    // Polls until `holds` is true of the progress of as many of `ids` as `count` (or `seconds` passed).
    bool wait_until(const std::vector<std::string>& ids, std::size_t count, const std::function<bool(const json::Value&)>& holds,
                    int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto met = std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return holds(progress(id).json()); });
            if (static_cast<std::size_t>(met) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::uint64_t history_total() { return curl(kernel.port, {}, "/v1/history").json().find("total")->as_number()->u64(); }

    vestral::testing::TempDir home;
    ImportedModel imported;
    fs::path long_clip = home / "long.wav";
    ServingKernel kernel;
};

TEST_F(KernelLoad, FourLongTranscriptionsLeaveHealthProgressAndCancelAnswering) {
    const std::vector<std::string> ids{"load-0", "load-1", "load-2", "load-3"};
    std::vector<std::future<Http>> runs;
    for (const auto& id : ids) runs.push_back(start(id));
    ASSERT_TRUE(wait_until(ids, ids.size(), is_filed));
    // Both job workers are busy recognising; the other two wait their turn.
    ASSERT_TRUE(wait_until(ids, 2, is_transcribing));
    std::multiset<std::string> phases;
    std::vector<std::size_t> queued, running;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string phase = text_at(progress(ids[i]).json(), "phase");
        phases.insert(phase);
        (phase == "queued" ? queued : running).push_back(i);
    }
    EXPECT_EQ(phases, (std::multiset<std::string>{"queued", "queued", "transcribing", "transcribing"}));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(curl(kernel.port, {}, "/health", kLiveSeconds).status, 200u);
        for (const auto& id : ids) {
            Http read = progress(id, kLiveSeconds);
            EXPECT_EQ(read.status, 200u) << id;
            EXPECT_TRUE(is_filed(read.json())) << id << ": " << read.body;
        }
    }
    const auto cancel = [&](std::size_t i) {
        Http canceled = curl(kernel.port, {"-X", "POST"}, "/v1/audio/transcriptions/" + ids[i] + "/cancel", kLiveSeconds);
        EXPECT_EQ(canceled.status, 200u) << ids[i];
        EXPECT_EQ(text_at(canceled.json(), "state"), "canceled") << ids[i];
    };
    const auto ended_as_canceled = [&](std::size_t i) {
        Http ended = runs[i].get();
        EXPECT_EQ(ended.status, 409u) << ids[i] << ": " << ended.body;
        EXPECT_NE(ended.body.find("the transcription was canceled"), std::string::npos) << ended.body;
        EXPECT_FALSE(is_filed(progress(ids[i]).json())) << ids[i];
    };
    // A waiting one is answered at once, while both workers are still busy.
    for (std::size_t i : queued) cancel(i);
    for (std::size_t i : queued) {
        ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(kLiveSeconds)), std::future_status::ready) << ids[i];
        ended_as_canceled(i);
    }
    for (std::size_t i : running) EXPECT_TRUE(is_transcribing(progress(ids[i]).json())) << ids[i];
    for (std::size_t i : running) cancel(i);
    for (std::size_t i : running) ended_as_canceled(i);
    EXPECT_EQ(history_total(), 0u);
}

// A file the kernel cannot take is refused from its container and declared audio at once, not
// once the runs queued before it are done. `send` posts the file at the path it is given.
void KernelLoad::expect_bad_file_refused_at_once(const std::function<Http(const fs::path&)>& send) {
    const std::vector<std::string> ids{"held-0", "held-1", "held-2", "held-3"};
    std::vector<std::future<Http>> runs;
    for (const auto& id : ids) runs.push_back(start(id));
    ASSERT_TRUE(wait_until(ids, ids.size(), is_filed));
    ASSERT_TRUE(wait_until(ids, 2, is_transcribing));
    const fs::path one_hertz = home / "rate-1.wav";
    write_wav_pcm16(one_hertz, std::string(47'000, '\0'), 1);
    Http refused = send(one_hertz);
    ASSERT_EQ(refused.status, 400u) << refused.body;
    EXPECT_EQ(text_at(*refused.json().find("error"), "message"),
              "the audio's sample rate of 1 Hz is outside the 1000 Hz to 384000 Hz this kernel decodes");
    for (const auto& id : ids) EXPECT_TRUE(is_filed(progress(id).json())) << id << " ended before the refusal";
    for (const auto& id : ids) curl(kernel.port, {"-X", "POST"}, "/v1/audio/transcriptions/" + id + "/cancel");
    for (auto& run : runs) {
        const Http ended = run.get();
        EXPECT_EQ(ended.status, 409u) << ended.body;
    }
}

TEST_F(KernelLoad, ABadFileIsRefusedAtOnceWhileFourLongRunsHoldTheWorkers) {
    expect_bad_file_refused_at_once([this](const fs::path& file) {
        return curl(kernel.port, {"-F", "file=@" + file.string(), "-F", "model=" + imported.model, "-F", "response_format=json"},
                    "/v1/audio/transcriptions", kLiveSeconds);
    });
}

// The same for a Voice ID sample taken from a file.
TEST_F(KernelLoad, AVoiceIdFileThatIsNoAudioIsRefusedAtOnceWhileFourLongRunsHoldTheWorkers) {
    const fs::path embedder = home / "tiny-wespeaker";
    fs::create_directories(embedder);
    fs::copy_file(fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/wespeaker/tiny_embedder.safetensors", embedder / "model.safetensors");
    ASSERT_EQ(post_json(kernel.port, "/v1/models/local/import", "{\"path\":\"" + embedder.string() + "\"}").status, 200u);
    expect_bad_file_refused_at_once([this](const fs::path& file) {
        return curl(kernel.port,
                    {"-X", "POST", "-H", "Idempotency-Key: load-1", "-F", "source_audio=@" + file.string() + ";type=application/octet-stream", "-F",
                     "intervals=[]", "-F", "sample_label=from a file", "-F", "display_name=Ann", "-F", "notice_version=voice-id-notice-v1", "-F",
                     "capture_method=source_audio", "-F", "device_class=unknown", "-F", "input_route=file"},
                    "/v1/voice-id/persons/from-audio", kLiveSeconds);
    });
}

TEST_F(KernelLoad, AClientThatHangsUpCancelsItsRunAndLeavesNoHistory) {
    const auto not_filed = [](const json::Value& p) { return !is_filed(p); };
    hang_up_in("hung-up", "transcribing");
    // The run ends at its next window instead of going through the whole clip.
    EXPECT_TRUE(wait_until({"hung-up"}, 1, not_filed));
    EXPECT_EQ(curl(kernel.port, {"-X", "POST"}, "/v1/audio/transcriptions/hung-up/cancel").status, 404u);

    // One that hangs up while it waits for a worker leaves the queue at once.
    const std::vector<std::string> busy{"busy-0", "busy-1"};
    std::vector<std::future<Http>> runs;
    for (const auto& id : busy) runs.push_back(start(id));
    ASSERT_TRUE(wait_until(busy, busy.size(), is_transcribing));
    hang_up_in("hung-up-waiting", "queued");
    EXPECT_TRUE(wait_until({"hung-up-waiting"}, 1, not_filed, 5));
    for (const auto& id : busy) EXPECT_TRUE(is_transcribing(progress(id).json())) << id;
    for (const auto& id : busy) curl(kernel.port, {"-X", "POST"}, "/v1/audio/transcriptions/" + id + "/cancel");
    for (auto& run : runs) EXPECT_EQ(run.get().status, 409u);
    EXPECT_EQ(history_total(), 0u);
}

// Three hundred uploads that send their head and then nothing hold every connection not kept in
// reserve: /health and progress still answer, and the body pace drops the stalled ones.
TEST_F(KernelLoad, StalledUploadsLeaveHealthAndProgressAnsweringUntilTheirPaceDropsThem) {
    const ServerLimits limits;
    const std::string head = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kernel.port) +
                             "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n";
    std::vector<pollfd> stalled;
    for (int i = 0; i < 300; ++i) {
        const int fd = send_on_new_connection(kernel.port, head);
        ASSERT_GE(fd, 0) << i;
        stalled.push_back({fd, POLLIN, 0});
    }
    // Those past the general connections are answered and closed at once.
    const std::size_t held = limits.max_connections - limits.reserved_connections;
    const auto open_count = [&] {
        return static_cast<std::size_t>(std::count_if(stalled.begin(), stalled.end(), [](const pollfd& p) { return p.fd >= 0; }));
    };
    // Reads what the kernel sends until at most `until` connections are open, or `timeout_ms` passed.
    const auto still_open = [&](std::size_t until, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (open_count() > until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(stalled.data(), stalled.size(), static_cast<int>(left.count())) <= 0) break;
            for (pollfd& p : stalled) {
                if (p.fd < 0 || p.revents == 0) continue;
                char sink[4096];
                if (::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;  // a refusal; its end comes next
                ::close(p.fd);
                p.fd = -1;
            }
        }
        return open_count();
    };
    ASSERT_EQ(still_open(held, 20'000), held);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(curl(kernel.port, {}, "/health", kLiveSeconds).status, 200u);
        EXPECT_EQ(curl(kernel.port, {}, "/v1/audio/transcriptions/progress", kLiveSeconds).status, 200u);
    }
    EXPECT_EQ(curl(kernel.port, {}, "/v1/devices").status, 503u);  // holds a general connection: none is left
    // No body byte in a whole window: each stalled upload is dropped, and the kernel serves again.
    EXPECT_EQ(still_open(0, static_cast<int>(limits.body_window.count()) + 20'000), 0u);
    EXPECT_EQ(curl(kernel.port, {}, "/v1/devices").status, 200u);
    for (const pollfd& p : stalled) {
        if (p.fd >= 0) ::close(p.fd);
    }
}

TEST_F(KernelLoad, SigtermAnswersTheRequestsInFlightAndLogsTheShutdown) {
    const std::vector<std::string> ids{"term-0", "term-1", "term-2"};
    std::vector<std::future<Http>> runs;
    for (const auto& id : ids) runs.push_back(start(id));
    ASSERT_TRUE(wait_until(ids, ids.size(), is_filed));
    ASSERT_TRUE(wait_until(ids, 2, is_transcribing));
    ASSERT_EQ(::kill(kernel.child.pid, SIGTERM), 0);
    // The running ones are canceled, the waiting one refused: every client gets an answer.
    std::vector<unsigned> statuses;
    for (auto& run : runs) statuses.push_back(run.get().status);
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<unsigned>{409, 409, 503}));
    std::string log;
    char chunk[4096];
    for (ssize_t n; (n = ::read(kernel.child.out, chunk, sizeof chunk)) > 0;) log.append(chunk, static_cast<std::size_t>(n));
    // The three transcriptions, and a poll whose connection the kernel is still closing.
    const auto in_flight =
        vestral::testing::find_first(log, "vestral: SIGTERM received; shutting down, answering ([0-9]+) request\\(s\\) in flight\n");
    ASSERT_TRUE(in_flight) << log;
    EXPECT_GE(std::stoi(in_flight->str(1)), 3) << log;
    EXPECT_NE(log.find("vestral: stopped\n"), std::string::npos) << log;
    EXPECT_EQ(wait_exit(kernel.child.pid), 0);
    ::close(kernel.child.out);
    kernel.child.pid = -1;
}

}  // namespace
}  // namespace vestral::kernel
