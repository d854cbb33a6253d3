#pragma once
// The live stream of a transducer family executor: a runtime owner checked out for the session's
// life, and the family's stream, driven on the session's thread, whose runtime jobs run on that
// owner's actor, each under the session's execution scope and lane.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "registry/ctc_family_executor.h"
#include "registry/transducer_stream.h"
#include "streaming/session_start.h"

namespace vestral::streaming {

// Makes a session's stream on the session's thread; the stream sends its runtime's work through the call.
template <class Runtime>
using TransducerStreamFactory = std::function<std::expected<std::unique_ptr<TransducerStream>, std::string>(RuntimeJobCall<Runtime>)>;

template <class Key, class Runtime>
class OwnerTransducerStream final : public TransducerStream {
public:
    using Checkout = typename registry::CtcFamilyExecutor<Key, Runtime>::Checkout;

    // The session keeps the checkout and drives it from whichever thread serves its next call.
    OwnerTransducerStream(Checkout checkout, std::shared_ptr<const registry::CtcSnapshotSession> session)
        : checkout_(std::move(checkout)), session_(std::move(session)) {
        checkout_.hand_off();
    }

    std::expected<void, std::string> open(const TransducerStreamFactory<Runtime>& make) {
        auto made = make([this](const std::function<void(Runtime&)>& job) { return call(job); });
        if (!made) return std::unexpected(std::move(made.error()));
        stream_ = std::move(*made);
        return {};
    }

    std::expected<std::string, std::string> push(std::span<const float> samples) override { return stream_->push(samples); }
    std::expected<std::string, std::string> finish() override { return stream_->finish(); }
    std::expected<void, std::string> query_decoder_state() override { return stream_->query_decoder_state(); }
    std::expected<void, std::string> return_to_start() override { return stream_->return_to_start(); }
    std::expected<void, std::string> warm_up() override { return stream_->warm_up(); }

private:
    // One job on the owner's actor, under the session's execution scope and lane.
    std::expected<void, std::string> call(const std::function<void(Runtime&)>& job) {
        registry::CtcSnapshotCallScope scope(*session_);
        auto done = actors::call_pinned_actor(checkout_.owner(), [&job](Runtime& runtime) {
            job(runtime);
            return true;
        });
        if (!done) return std::unexpected(done.error().to_string());
        return {};
    }

    Checkout checkout_;
    std::shared_ptr<const registry::CtcSnapshotSession> session_;
    std::unique_ptr<TransducerStream> stream_;  // goes first: its calls need the checkout
};

// The start of such a stream: the family's adapter, no phrase list, an owner for the session's lane.
template <class Key, class Runtime>
std::expected<std::unique_ptr<TransducerStream>, registry::ExecutorBindingError> start_transducer_family_stream(
    const registry::CtcFamilyExecutor<Key, Runtime>& executor, const registry::StreamingSessionRequest& request,
    const TransducerStreamFactory<Runtime>& make) {
    using namespace registry;
    const CtcFamilyTraits& traits = executor.traits();
    const StreamingFamily* family = find_streaming_family(traits.streaming_family);
    const auto refuse = [&](std::string reason) {
        return std::unexpected(
            ExecutorBindingError{ExecutorBindingError::ExecutorFailed{traits.streaming_executor_id, request.adapter_route.adapter_id, std::move(reason)}});
    };
    if (family == nullptr || family->worker != StreamingWorkerKind::Transducer) return refuse("streaming sessions are not available in this build");
    if (auto checked = check_streaming_adapter(*family, request.adapter_route.adapter_id); !checked) return std::unexpected(std::move(checked.error()));
    // An empty phrase list asks for nothing and is dropped.
    if (request.options.hotwords && !request.options.hotwords->empty()) {
        return std::unexpected(
            ExecutorBindingError{ExecutorBindingError::PhraseBiasUnsupported{request.adapter_route.adapter_id, request.adapter_route.model_family}});
    }
    if (!request.pack) return refuse("a live session needs the pack it decodes");
    if (!request.services) return refuse("a live session needs the execution services it decodes under");
    TranscriptionOptions options = request.options;
    options.hotwords.reset();
    ExecutionPlacement placement;
    placement.placement_class = request.placement_class;
    auto session = std::make_shared<const CtcSnapshotSession>(
        CtcSnapshotSession{std::move(options), request.adapter_route, clone_pack_handle(*request.pack), placement, request.services, request.lane_key});
    CtcSnapshotCallScope scope(*session);
    auto checkout = executor.checkout_owner(ctc_snapshot_plan(*session, {}), traits.streaming_executor_id);
    if (!checkout) return std::unexpected(std::move(checkout.error()));
    auto stream = std::make_unique<OwnerTransducerStream<Key, Runtime>>(std::move(*checkout), std::move(session));
    if (auto opened = stream->open(make); !opened) return refuse(std::move(opened.error()));
    return std::unique_ptr<TransducerStream>(std::move(stream));
}

// The jobs' hook that starts such streams.
template <class Key, class Runtime>
auto transducer_family_stream_start(TransducerStreamFactory<Runtime> make) {
    return [make = std::move(make)](std::shared_ptr<const registry::CtcFamilyExecutor<Key, Runtime>> executor,
                                    const registry::StreamingSessionRequest& request) {
        return start_transducer_family_stream<Key, Runtime>(*executor, request, make);
    };
}

}  // namespace vestral::streaming
