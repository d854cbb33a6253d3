// A server-mode kernel on the tiny Whisper fixture with one job worker, held by a transcription
// the test stops inside its run: work a paired device queued behind it runs only if the device is
// still paired when a worker takes it up, removal ends a device's running work, and a device
// reaches only its own transcriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/self_signed_certificate.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "test_support.h"
#include "tiny_whisper_pack.h"
#include "wrapped_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

// The next run of the Whisper executor waits here until the test lets it go.
std::atomic<Hold*> next_queue_hold{nullptr};
arch::ExecutorFactory whisper_behind_queue_hold = nullptr;

class QueueHoldExecutor final : public ForwardingExecutor {
public:
    using ForwardingExecutor::ForwardingExecutor;
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> execute(
        const registry::RequestExecutionPlan& request) const override {
        if (Hold* hold = next_queue_hold.exchange(nullptr)) {
            hold->reached.count_down();
            hold->resume.wait();
        }
        return inner_->execute(request);
    }
};

registry::BuiltinExecutorPair queue_held_whisper() {
    registry::BuiltinExecutorPair pair = whisper_behind_queue_hold();
    pair.batch = std::make_shared<QueueHoldExecutor>(std::move(pair.batch));
    return pair;
}

std::string string_field(const RawReply& reply, std::string_view key) {
    auto value = json::parse(reply.body);
    const json::Value* found = value ? value->find(key) : nullptr;
    return found != nullptr && found->as_string() != nullptr ? *found->as_string() : std::string();
}


// The server on the fixture model with one job worker; the devices it pairs and their uploads.
class PairedDeviceJobs : public ::testing::Test {
protected:
    void SetUp() override {
        const auto pack = dir_ / "tiny.vstr";
        const auto fixture = write_tiny_whisper_pack(pack);
        ASSERT_TRUE(fixture) << fixture.error();
        auto services = services_with_wrapped_whisper<whisper_behind_queue_hold, queue_held_whisper>();
        ASSERT_TRUE(services) << services.error().to_string();
        auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
        ASSERT_TRUE(cert) << cert.error();

        KernelState state;
        state.home = dir_ / "home";
        state.services = *services;
        state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
        state.model->bind(load_bound_pack(pack, state.home, state.services));
        ASSERT_TRUE(state.model->current()->model) << state.model->current()->refusal.value_or("");
        home_ = *state.home;
        kernel_.emplace(state, std::string("vstr_adm_token"), TlsIdentity{cert->certificate_pem, cert->private_key_pem}, limits());
        wav_ = vestral::testing::read_bytes(*fixture / "samples" / "s3_sentence.wav");
    }

    virtual ServerLimits limits() const {
        ServerLimits limits;
        limits.job_workers = 1;
        return limits;
    }
    uint16_t port() const { return kernel_->port(); }
    const std::filesystem::path& home() const { return home_; }
    static RawRequest as(const std::string& bearer, RawRequest request) {
        request.authorization = bearer;
        return request;
    }
    RawRequest as_operator(RawRequest request) const { return as(kAdmin, std::move(request)); }

    struct Device {
        std::string id;
        std::string bearer;  // the Authorization header's value
    };
    Device pair_device() {
        const std::string request = string_field(send_tls(port(), {"POST", "/v1/pairing/requests"}), "request_id");
        EXPECT_EQ(send_tls(port(), as_operator({"POST", "/v1/pairing/requests/" + request + "/approve"})).status, 200u);
        const RawReply credential = send_tls(port(), {"GET", "/v1/pairing/requests/" + request + "/credential"});
        const std::string token = string_field(credential, "bearer_token");
        EXPECT_FALSE(token.empty()) << credential.body;
        return {string_field(credential, "device_id"), "Bearer " + token};
    }

    // The upload of the fixture's sample under `id`, answered on another thread.
    std::future<RawReply> transcription(const std::string& bearer, const std::string& id) const {
        const std::string form = "--b0und4ry\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wav_ +
                                 "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1"
                                 "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"transcription_id\"\r\n\r\n" + id +
                                 "\r\n--b0und4ry--\r\n";
        const std::string text = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                 "\r\nAuthorization: " + bearer + "\r\nContent-Type: multipart/form-data; boundary=b0und4ry\r\n"
                                 "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
        return std::async(std::launch::async, [port = port(), text] { return send_uploading(port, text, true); });
    }

    // Whether the operator sees the transcription filed within ten seconds.
    bool filed(const std::string& id) const {
        const RawRequest progress = as_operator({"GET", "/v1/audio/transcriptions/" + id + "/progress"});
        for (int i = 0; i < 1000 && send_tls(port(), progress).status != 200u; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return send_tls(port(), progress).status == 200u;
    }

    static inline const std::string kAdmin = "Bearer vstr_adm_token";

private:
    vestral::testing::TempDir dir_;
    std::filesystem::path home_;
    std::string wav_;
    std::optional<RunningKernel> kernel_;
};

TEST_F(PairedDeviceJobs, WorkQueuedByARemovedDeviceIsNotRun) {
    const Device removed = pair_device();
    const Device kept = pair_device();

    // The operator's transcription takes the only worker and stops inside its run.
    Hold running;
    next_queue_hold = &running;
    auto first = transcription(kAdmin, "operator-run");
    ASSERT_TRUE(reached(running));
    // Both devices' transcriptions are admitted and wait for the worker.
    auto of_removed = transcription(removed.bearer, "removed-device-run");
    auto of_kept = transcription(kept.bearer, "kept-device-run");
    EXPECT_TRUE(filed("removed-device-run") && filed("kept-device-run"));

    EXPECT_EQ(send_tls(port(), as_operator({"DELETE", "/v1/pairing/credentials/" + removed.id})).status, 200u);
    running.resume.count_down();
    EXPECT_EQ(first.get().status, 200u);
    const RawReply refused = of_removed.get();
    EXPECT_EQ(refused.status, 401u) << refused.body;
    const RawReply served = of_kept.get();
    EXPECT_EQ(served.status, 200u) << served.body;
}

// A device removed while its transcription runs is refused as a new request would be: the run is
// canceled and its transcript never reaches the client.
TEST_F(PairedDeviceJobs, RemovalEndsTheDevicesRunningWork) {
    const Device removed = pair_device();
    Hold running;
    next_queue_hold = &running;
    auto of_removed = transcription(removed.bearer, "removed-while-running");
    ASSERT_TRUE(reached(running));
    EXPECT_EQ(send_tls(port(), as_operator({"DELETE", "/v1/pairing/credentials/" + removed.id})).status, 200u);
    running.resume.count_down();
    const RawReply refused = of_removed.get();
    EXPECT_EQ(refused.status, 401u) << refused.body;
    // The run stopped rather than ran to its end: it is logged as failed.
    const RawReply runs = send_tls(port(), as_operator({"GET", "/v1/runtime/runs"}));
    EXPECT_NE(runs.body.find(R"("success":false)"), std::string::npos) << runs.body;
    EXPECT_EQ(runs.body.find(R"("success":true)"), std::string::npos) << runs.body;
}

// Another device that knows a job's id neither sees its progress nor pauses or cancels it: it
// gets what an id that does not run gets. The device that filed it and the operator reach it.
TEST_F(PairedDeviceJobs, ADeviceReachesOnlyItsOwnTranscription) {
    const Device owner = pair_device();
    const Device other = pair_device();
    const std::string id = "owner-device-run";
    struct Ask {
        std::string method;
        std::string action;
    };
    const Ask asks[] = {{"GET", "progress"}, {"POST", "pause"}, {"POST", "resume"}, {"POST", "cancel"}};
    auto ask = [&](const std::string& bearer, const Ask& a) {
        return send_tls(port(), as(bearer, {a.method, "/v1/audio/transcriptions/" + id + "/" + a.action}));
    };
    std::vector<RawReply> unknown;
    for (const Ask& a : asks) {
        unknown.push_back(ask(other.bearer, a));
        EXPECT_EQ(unknown.back().status, 404u) << a.action << ": " << unknown.back().body;
    }
    const RawRequest latest{"GET", "/v1/audio/transcriptions/progress"};
    const std::string idle = send_tls(port(), as(other.bearer, latest)).body;

    Hold running;
    next_queue_hold = &running;
    auto of_owner = transcription(owner.bearer, id);
    ASSERT_TRUE(reached(running));
    for (std::size_t i = 0; i < std::size(asks); ++i) {
        const RawReply reply = ask(other.bearer, asks[i]);
        EXPECT_EQ(reply.status, unknown[i].status) << asks[i].action;
        EXPECT_EQ(reply.body, unknown[i].body) << asks[i].action;
    }
    EXPECT_EQ(send_tls(port(), as(other.bearer, latest)).body, idle);
    for (const std::string& bearer : {owner.bearer, kAdmin}) {
        const RawReply shown = send_tls(port(), as(bearer, latest));
        EXPECT_EQ(shown.status, 200u);
        EXPECT_NE(shown.body.find(R"("state":"running")"), std::string::npos) << shown.body;
        EXPECT_EQ(ask(bearer, asks[0]).status, 200u);
    }
    EXPECT_EQ(ask(owner.bearer, asks[1]).body, R"({"id":")" + id + R"(","state":"paused"})");
    EXPECT_EQ(ask(kAdmin, asks[2]).body, R"({"id":")" + id + R"(","state":"running"})");

    running.resume.count_down();
    const RawReply served = of_owner.get();
    EXPECT_EQ(served.status, 200u) << served.body;
}

// Each device's ids are its own: one may file a job under the id another device runs under, and
// reaches only that job of its own, while the other runs on untouched.
TEST_F(PairedDeviceJobs, ADeviceMayUseTheIdAnotherDeviceRunsUnder) {
    const Device owner = pair_device();
    const Device other = pair_device();
    const std::string id = "shared-run-id";
    auto ask = [&](const Device& device, const std::string& method, const std::string& action) {
        return send_tls(port(), as(device.bearer, {method, "/v1/audio/transcriptions/" + id + "/" + action}));
    };
    Hold running;
    next_queue_hold = &running;
    auto of_owner = transcription(owner.bearer, id);
    ASSERT_TRUE(reached(running));
    auto of_other = transcription(other.bearer, id);
    // The other device's job waits behind the owner's, which holds the only worker.
    RawReply queued;
    for (int i = 0; i < 1000 && (queued = ask(other, "GET", "progress")).status != 200u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(queued.status, 200u) << queued.body;
    EXPECT_NE(queued.body.find(R"("phase":"queued")"), std::string::npos) << queued.body;
    EXPECT_EQ(ask(other, "POST", "cancel").body, R"({"id":")" + id + R"(","state":"canceled"})");
    const RawReply owners = ask(owner, "GET", "progress");
    EXPECT_NE(owners.body.find(R"("state":"running")"), std::string::npos) << owners.body;

    running.resume.count_down();
    const RawReply served = of_owner.get();
    EXPECT_EQ(served.status, 200u) << served.body;
    const RawReply canceled = of_other.get();
    EXPECT_EQ(canceled.status, 409u) << canceled.body;
    EXPECT_EQ(canceled.body.find("already running"), std::string::npos) << canceled.body;
}

// A disk with no room for any upload: every upload is refused from its head.
class PairedDeviceUploads : public PairedDeviceJobs {
protected:
    ServerLimits limits() const override {
        ServerLimits limits = PairedDeviceJobs::limits();
        limits.memory_body_limit = 1024;
        limits.spool_keep_free = std::numeric_limits<std::uint64_t>::max();
        return limits;
    }
};

// A paired device learns what went wrong, not where: the home folder, whose path holds the name of
// this computer's user, is not named to it. The operator is still told the folder.
TEST_F(PairedDeviceUploads, AnErrorNamesNoFolderOfThisComputerToADevice) {
    const Device device = pair_device();
    const std::string folder = "'" + home().string() + "'";
    struct Case {
        std::string bearer;
        bool told_the_folder;
    };
    const Case cases[] = {{device.bearer, false}, {kAdmin, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told_the_folder ? "the operator" : "a paired device");
        const RawReply refused = transcription(c.bearer, "no-room").get();
        EXPECT_EQ(refused.status, 507u) << refused.body;
        EXPECT_NE(refused.body.find("Insufficient free disk space under"), std::string::npos) << refused.body;
        EXPECT_EQ(refused.body.find(home().string()) != std::string::npos, c.told_the_folder) << refused.body;
        if (!c.told_the_folder) {
            EXPECT_NE(refused.body.find("the server's home folder"), std::string::npos) << refused.body;
        } else {
            EXPECT_NE(refused.body.find(folder), std::string::npos) << refused.body;
        }
    }
}

// The history is this computer's user's: a paired device's transcript is not recorded there (nor
// pushes the user's entries out), while one the operator runs is, as on the local kernel.
TEST_F(PairedDeviceJobs, ADevicesTranscriptStaysOutOfThisComputersHistory) {
    const Device device = pair_device();
    auto history_total = [&] {
        auto listed = json::parse(send_tls(port(), as_operator({"GET", "/v1/history"})).body);
        const json::Value* total = listed ? listed->find("total") : nullptr;
        return total != nullptr && total->as_number() ? total->as_number()->u64() : ~std::uint64_t{0};
    };
    struct Case {
        std::string bearer;
        std::string id;
        bool recorded;
    };
    const Case cases[] = {{device.bearer, "device-run", false}, {kAdmin, "operator-run", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::uint64_t before = history_total();
        const RawReply served = transcription(c.bearer, c.id).get();
        EXPECT_EQ(served.status, 200u) << served.body;
        EXPECT_EQ(served.head.find("X-Vestral-History-Id") != std::string::npos, c.recorded) << served.head;
        EXPECT_EQ(history_total(), before + (c.recorded ? 1 : 0));
    }
}

}  // namespace
}  // namespace vestral::kernel
