// A server-mode kernel on the tiny Whisper fixture with one job worker, held by a transcription
// the test stops inside its run: work a paired device queued behind it runs only if the device is
// still paired when a worker takes it up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "checkpoint_pack.h"
#include "common/self_signed_certificate.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "models/whisper/import/checkpoint_import.h"
#include "test_support.h"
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


TEST(PairedDeviceJobs, WorkQueuedByARemovedDeviceIsNotRun) {
    const auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
    ASSERT_TRUE(fixture);
    vestral::testing::TempDir dir;
    const auto pack = dir / "tiny.vstr";
    auto convert = vestral::testing::local_import_request("tiny-whisper", *fixture, pack);
    convert.model_language = "multilingual";
    auto converted = models::whisper::convert_local_whisper_hf_source_to_runtime_pack(convert);
    ASSERT_TRUE(converted) << converted.error().message;
    auto services = services_with_wrapped_whisper<whisper_behind_queue_hold, queue_held_whisper>();
    ASSERT_TRUE(services) << services.error().to_string();
    auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error();

    KernelState state;
    state.home = dir / "home";
    state.services = *services;
    state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
    state.model->bind(load_bound_pack(pack, state.home, state.services));
    ASSERT_TRUE(state.model->current()->model) << state.model->current()->refusal.value_or("");
    ServerLimits limits;
    limits.job_workers = 1;
    RunningKernel kernel(state, std::string("vstr_adm_token"), TlsIdentity{cert->certificate_pem, cert->private_key_pem}, limits);
    const std::string admin = "Bearer vstr_adm_token";
    auto as_operator = [&](RawRequest request) {
        request.authorization = admin;
        return request;
    };
    struct Device {
        std::string id;
        std::string token;
    };
    auto pair_device = [&]() -> Device {
        const std::string request = string_field(send_tls(kernel.port(), {"POST", "/v1/pairing/requests"}), "request_id");
        EXPECT_EQ(send_tls(kernel.port(), as_operator({"POST", "/v1/pairing/requests/" + request + "/approve"})).status, 200u);
        const RawReply credential = send_tls(kernel.port(), {"GET", "/v1/pairing/requests/" + request + "/credential"});
        return {string_field(credential, "device_id"), string_field(credential, "bearer_token")};
    };
    const Device removed = pair_device();
    const Device kept = pair_device();
    ASSERT_FALSE(removed.token.empty() || kept.token.empty());

    const std::string wav = vestral::testing::read_bytes(*fixture / "samples" / "s3_sentence.wav");
    auto transcription = [&](const std::string& bearer, const std::string& id) {
        const std::string form = "--b0und4ry\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wav +
                                 "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1"
                                 "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"transcription_id\"\r\n\r\n" + id +
                                 "\r\n--b0und4ry--\r\n";
        const std::string text = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kernel.port()) +
                                 "\r\nAuthorization: " + bearer + "\r\nContent-Type: multipart/form-data; boundary=b0und4ry\r\n"
                                 "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
        return std::async(std::launch::async, [&kernel, text] { return send_uploading(kernel.port(), text, true); });
    };
    // Whether the operator sees the transcription filed within ten seconds.
    auto filed = [&](const std::string& id) {
        const RawRequest progress = as_operator({"GET", "/v1/audio/transcriptions/" + id + "/progress"});
        for (int i = 0; i < 1000 && send_tls(kernel.port(), progress).status != 200u; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return send_tls(kernel.port(), progress).status == 200u;
    };

    // The operator's transcription takes the only worker and stops inside its run.
    Hold running;
    next_queue_hold = &running;
    auto first = transcription(admin, "operator-run");
    ASSERT_TRUE(reached(running));
    // Both devices' transcriptions are admitted and wait for the worker.
    auto of_removed = transcription("Bearer " + removed.token, "removed-device-run");
    auto of_kept = transcription("Bearer " + kept.token, "kept-device-run");
    EXPECT_TRUE(filed("removed-device-run") && filed("kept-device-run"));

    EXPECT_EQ(send_tls(kernel.port(), as_operator({"DELETE", "/v1/pairing/credentials/" + removed.id})).status, 200u);
    running.resume.count_down();
    EXPECT_EQ(first.get().status, 200u);
    const RawReply refused = of_removed.get();
    EXPECT_EQ(refused.status, 401u) << refused.body;
    const RawReply served = of_kept.get();
    EXPECT_EQ(served.status, 200u) << served.body;
}

}  // namespace
}  // namespace vestral::kernel
