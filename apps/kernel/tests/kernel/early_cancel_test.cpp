// A cancel that comes before a transcription's job is filed, while its upload is arriving or has
// yet to begin: it is kept for that upload and ends it when it is filed, with no transcript and no
// history entry, but a late cancel of a run that ended never reaches the next run under its id.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include <chrono>
#include <string>

#include "bound_model.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "tiny_whisper_pack.h"
#include "transcription_jobs.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
using namespace std::chrono_literals;
using Clock = TranscriptionJobs::Clock;

// Each case: "job-1" is asked at 10 s, after a run under it ended at `ended` (none ran), then
// filed at `filed`. The upload's head may come before or after the cancel: the kernel learns the
// id only from its form.
TEST(EarlyTranscriptionCancel, ReachesTheNextUploadUnderItsIdWithinItsWindow) {
    struct Case {
        const char* what;
        JobState asked;
        std::optional<Clock::duration> ended;
        Clock::duration filed;
        bool canceled;
    };
    const Case cases[] = {
        {"a cancel while the upload is on its way", JobState::Canceled, std::nullopt, 12s, true},
        {"a cancel past its window", JobState::Canceled, std::nullopt, 10s + TranscriptionJobs::kEarlyCancelKeptFor, false},
        {"a late cancel of the run that just ended: the next run is another", JobState::Canceled, 9s, 12s, false},
        {"a cancel after the ended run was forgotten", JobState::Canceled, 10s - TranscriptionJobs::kEarlyCancelKeptFor, 12s, true},
        {"a pause, which is not kept", JobState::Paused, std::nullopt, 12s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Clock::time_point start{};
        Clock::time_point now = start;
        TranscriptionJobs jobs([&] { return now; });
        if (c.ended) {
            now = start + *c.ended;
            ASSERT_TRUE(jobs.begin("job-1"));
            jobs.finish("job-1");
        }
        now = start + 10s;
        EXPECT_FALSE(jobs.control("job-1", c.asked)) << "the id is unknown when asked";
        now = start + c.filed;
        const auto token = ggml_runtime::new_job_cancel_token();
        ASSERT_TRUE(jobs.begin("job-1", token));
        EXPECT_EQ(ggml_runtime::cancel_requested(token), c.canceled);
        EXPECT_EQ(jobs.progress("job-1")->state, c.canceled ? JobState::Canceled : JobState::Running);
        // Spent on the job it reached: the next one under the id runs.
        jobs.finish("job-1");
        const auto next = ggml_runtime::new_job_cancel_token();
        ASSERT_TRUE(jobs.begin("job-1", next));
        EXPECT_FALSE(ggml_runtime::cancel_requested(next));
    }
}

// A paired device's early cancel reaches only that device's upload: another device cannot end a
// run by naming its id first.
TEST(EarlyTranscriptionCancel, ReachesOnlyTheUploadsOfTheDeviceThatSentIt) {
    const Clock::time_point start{};
    Clock::time_point now = start + 10s;
    TranscriptionJobs jobs([&] { return now; });
    EXPECT_FALSE(jobs.control("job-1", JobState::Canceled, "device-b"));
    EXPECT_FALSE(jobs.control("job-2", JobState::Canceled, "device-a"));
    now = start + 20s;
    const auto other = ggml_runtime::new_job_cancel_token();
    ASSERT_TRUE(jobs.begin("job-1", other, "device-a"));
    EXPECT_FALSE(ggml_runtime::cancel_requested(other));
    const auto own = ggml_runtime::new_job_cancel_token();
    ASSERT_TRUE(jobs.begin("job-2", own, "device-a"));
    EXPECT_TRUE(ggml_runtime::cancel_requested(own));
}

// What one device's calls leave in the remembered ids is its own: however many cancels of unknown
// ids or ended runs it piles up, another caller's early cancel still ends its upload, and its late
// one is still known late.
TEST(EarlyTranscriptionCancel, OneDevicesIdsNeverPushAnothersOut) {
    struct Case {
        const char* what;
        bool ended_first;  // the other caller's run ended just before its cancel: the cancel is late
    };
    const Case cases[] = {{"an early cancel", false}, {"a late cancel", true}};
    const std::optional<std::string> others[] = {std::string("device-b"), std::nullopt};
    for (const Case& c : cases) {
        for (const std::optional<std::string>& other : others) {
            SCOPED_TRACE(::testing::Message() << c.what << " of " << other.value_or("the operator"));
            Clock::time_point now{};
            TranscriptionJobs jobs([&] { return now; });
            // Device A piles up more ended runs, or more cancels of unknown ids, than are kept.
            auto flood = [&] {
                const std::optional<std::string> flooding = "device-a";
                for (std::size_t i = 0; i <= RecentIds::kMaxIds; ++i) {
                    const std::string id = "flood-" + std::to_string(i);
                    if (c.ended_first) {
                        ASSERT_TRUE(jobs.begin(id, nullptr, flooding));
                        jobs.finish(TranscriptionJobs::key(flooding, id));
                    } else {
                        EXPECT_FALSE(jobs.control(id, JobState::Canceled, flooding));
                    }
                }
            };
            if (c.ended_first) {
                ASSERT_TRUE(jobs.begin("job-1", nullptr, other));
                jobs.finish(TranscriptionJobs::key(other, "job-1"));
                flood();
                EXPECT_FALSE(jobs.control("job-1", JobState::Canceled, other));
            } else {
                EXPECT_FALSE(jobs.control("job-1", JobState::Canceled, other));
                flood();
            }
            now += 1s;
            const auto token = ggml_runtime::new_job_cancel_token();
            ASSERT_TRUE(jobs.begin("job-1", token, other));
            EXPECT_EQ(ggml_runtime::cancel_requested(token), !c.ended_first);
        }
    }
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What arrives on the socket until the server closes it, or nothing comes for `quiet`.
std::string read_until_quiet(tcp::socket& socket, std::chrono::milliseconds quiet, std::string_view until = {}) {
    std::string raw;
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    char chunk[4096];
    while (::poll(&pfd, 1, static_cast<int>(quiet.count())) == 1) {
        const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        raw.append(chunk, static_cast<size_t>(n));
        if (!until.empty() && raw.find(until) != std::string::npos) break;
    }
    return raw;
}

std::uint64_t history_total(uint16_t port) {
    const RawReply listed = send_plain(port, {"GET", "/v1/history"});
    auto value = json::parse(listed.body);
    const json::Value* total = value ? value->find("total") : nullptr;
    return total != nullptr && total->as_number() ? total->as_number()->u64() : ~std::uint64_t{0};
}

// On the tiny Whisper fixture: the upload's head is read (the kernel asks for its body), it is
// canceled, then its body comes; and one canceled before it is sent.
TEST(EarlyTranscriptionCancel, AnUploadCanceledWhileItArrivesGivesNoTranscriptAndNoRecord) {
    vestral::testing::TempDir dir;
    const auto pack = dir / "tiny.vstr";
    const auto fixture = write_tiny_whisper_pack(pack);
    ASSERT_TRUE(fixture) << fixture.error();
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    KernelState state;
    state.home = dir / "home";
    state.services = *services;
    state.model->bind(load_bound_pack(pack, state.home, state.services));
    ASSERT_TRUE(state.model->current()->model) << state.model->current()->refusal.value_or("");
    RunningKernel kernel(state);

    const std::string wav = vestral::testing::read_bytes(*fixture / "samples" / "s3_sentence.wav");
    const auto form_of = [&](const std::string& id) {
        return "--b0und4ry\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wav +
               "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1"
               "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"transcription_id\"\r\n\r\n" + id + "\r\n--b0und4ry--\r\n";
    };
    const auto head_of = [&](const std::string& form) {
        return "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kernel.port()) +
               "\r\nContent-Type: multipart/form-data; boundary=b0und4ry\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
    };
    const std::string id = "early-cancel-1";
    const std::string form = form_of(id);
    const std::string head = head_of(form);
    const std::uint64_t before = history_total(kernel.port());

    asio::io_context io;
    tcp::socket upload(io);
    upload.connect({asio::ip::make_address("127.0.0.1"), kernel.port()});
    asio::write(upload, asio::buffer(head + "Expect: 100-continue\r\n\r\n"));
    ASSERT_NE(read_until_quiet(upload, 10s, "\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    // Unknown still: its job is filed once the whole form is read.
    const RawReply canceled = send_plain(kernel.port(), {"POST", "/v1/audio/transcriptions/" + id + "/cancel"});
    EXPECT_EQ(canceled.status, 404u) << canceled.body;
    asio::write(upload, asio::buffer(form));
    const std::string reply = read_until_quiet(upload, 60s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 409 ")) << reply;
    EXPECT_NE(reply.find("the transcription was canceled"), std::string::npos) << reply;
    EXPECT_EQ(history_total(kernel.port()), before);

    // A cancel of the ended run, then the same id again: a run of its own, which a cancel that
    // came before its request does not reach.
    EXPECT_EQ(send_plain(kernel.port(), {"POST", "/v1/audio/transcriptions/" + id + "/cancel"}).status, 404u);
    const RawReply again = send_uploading(kernel.port(), head + "\r\n" + form);
    EXPECT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(history_total(kernel.port()), before + 1);

    // A cancel that comes before the upload has begun to arrive ends it all the same.
    const std::string unsent = form_of("early-cancel-2");
    EXPECT_EQ(send_plain(kernel.port(), {"POST", "/v1/audio/transcriptions/early-cancel-2/cancel"}).status, 404u);
    const RawReply ended = send_uploading(kernel.port(), head_of(unsent) + "\r\n" + unsent);
    EXPECT_EQ(ended.status, 409u) << ended.body;
    EXPECT_NE(ended.body.find("the transcription was canceled"), std::string::npos) << ended.body;
    EXPECT_EQ(history_total(kernel.port()), before + 1);
}

}  // namespace
}  // namespace vestral::kernel
