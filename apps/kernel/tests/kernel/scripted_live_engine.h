#pragma once
// A live engine for the realtime tests: sessions on the Whisper family's cadence whose decodes
// all answer the same text, or on a transducer stream that fails when told; the clock moves only
// when the test moves it.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ggml_runtime/job_cancel.h"
#include "live_engine.h"
#include "scripted_snapshot_session.h"

namespace vestral::kernel::testing {

// Decodes wait while it is shut, unless their job is canceled, as a decode's own cancel check
// would end it.
class DecodeGate {
public:
    void shut() { set(false); }
    void open() { set(true); }
    void pass() {
        const ggml_runtime::JobCancelToken cancel = ggml_runtime::job_cancel_thread_local();
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        // The cancel flag tells no one when it is set: it is looked at now and then.
        while (!open_ && !ggml_runtime::cancel_requested(cancel)) changed_.wait_for(lock, std::chrono::milliseconds(10));
        --waiting_;
    }
    // Whether a decode comes to wait within `limit`.
    bool held(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return waiting_ > 0; });
    }

private:
    void set(bool open) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

// A transducer's stream that hears nothing; its pushes fail while `failing` holds, having taken
// their samples, as a failed decode does.
struct FailingStream final : streaming::TransducerStream {
    std::shared_ptr<const bool> failing;

    explicit FailingStream(std::shared_ptr<const bool> when) : failing(std::move(when)) {}
    std::expected<std::string, std::string> push(std::span<const float>) override {
        if (*failing) return std::unexpected(std::string("decode failed"));
        return std::string();
    }
    std::expected<std::string, std::string> finish() override { return std::string(); }
    std::expected<void, std::string> query_decoder_state() override { return {}; }
    std::expected<void, std::string> return_to_start() override { return {}; }
    std::expected<void, std::string> warm_up() override { return {}; }
};

class ScriptedEngine final : public LiveEngine {
public:
    std::string text = "hello world";
    std::optional<std::string> refusal;
    bool finals_fail = false;  // every final decode fails
    bool options_refused = false;  // every decode refuses the session's options, as a language the model lacks
    bool start_throws = false;     // a start throws, as an allocation that fails does
    bool finals_throw = false;     // every final decode throws
    mutable std::vector<LiveStartRequest> started;
    std::shared_ptr<std::chrono::steady_clock::time_point> now = std::make_shared<std::chrono::steady_clock::time_point>();
    mutable std::weak_ptr<void> hold;  // what the last session held of the model
    // The job thread count each decode ran under.
    std::shared_ptr<std::vector<std::optional<uint64_t>>> decode_threads = std::make_shared<std::vector<std::optional<uint64_t>>>();
    std::shared_ptr<DecodeGate> gate = std::make_shared<DecodeGate>();
    // Set: sessions are a transducer's, on a FailingStream that fails while it holds true.
    std::shared_ptr<bool> stream_fails;

    LiveCapabilities capabilities() const override { return {true, true}; }
    std::chrono::seconds audio_idle_timeout() const override { return std::chrono::seconds(300); }

    std::expected<OpenedLiveSession, std::string> start(const LiveStartRequest& request) const override {
        started.push_back(request);
        if (refusal) return std::unexpected(*refusal);
        if (start_throws) throw std::bad_alloc();
        if (stream_fails) return start_transducer(request);
        auto decode = [answer = text, seen = decode_threads, fail = finals_fail, refused = options_refused, gate = gate,
                       throws = finals_throw](const audio::AudioBuffer&, const std::optional<std::string>&, streaming::SnapshotDecodeKind kind)
            -> std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> {
            gate->pass();
            if (throws && kind == streaming::SnapshotDecodeKind::Final) throw std::bad_alloc();
            seen->push_back(ggml_runtime::job_cpu_thread_override());
            if (refused) {
                return std::unexpected(registry::ExecutorBindingError{registry::ExecutorBindingError::ExecutorFailed{"scripted", "scripted", "no such language", true}});
            }
            if (fail && kind == streaming::SnapshotDecodeKind::Final) {
                return std::unexpected(registry::ExecutorBindingError{registry::ExecutorBindingError::ExecutorFailed{"scripted", "scripted", "final refused"}});
            }
            return registry::TranscriptionResult{.text = answer, .segments = {}, .language = {}, .decode_detail = {}};
        };
        auto session = open_scripted_snapshot_session(request, std::move(decode), now);
        if (!session) return std::unexpected(session.error());
        auto held = std::make_shared<int>(0);
        hold = held;
        return OpenedLiveSession{std::move(held), std::move(*session), request.inference_threads};
    }

private:
    std::expected<OpenedLiveSession, std::string> start_transducer(const LiveStartRequest& request) const {
        const auto& family = *streaming::find_streaming_family("xasr-zipformer");
        const streaming::StreamingStartRequest start{.session_id = request.session_id, .adapter = std::string(family.runtime_id),
                                                     .architecture_id = "xasr-zipformer-transducer", .partial_interval_override_ms = std::nullopt,
                                                     .partials_enabled = request.partial_results};
        realtime::StreamingSessionSettings settings;
        settings.model_id = request.model;
        settings.limits = request.limits;
        auto session = realtime::open_transducer_streaming_session(family.executor_id, start, std::move(settings),
                                                                   std::make_unique<FailingStream>(stream_fails));
        if (!session) return std::unexpected(session.error().to_string());
        return OpenedLiveSession{std::make_shared<int>(0), std::move(*session), request.inference_threads};
    }
};

}  // namespace vestral::kernel::testing
