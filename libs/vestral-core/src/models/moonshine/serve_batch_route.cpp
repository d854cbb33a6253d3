/*
 * Packs one encoded request for the serve-batch lane, runs it there and translates the lane's
 * failures. The request is built first, with its greedy schedule and phrase token sequences, then
 * passed with the capacity to the run call, which blocks no state of its own and works only
 * through the lanes it is given.
 */
#include "models/moonshine/serve_batch_route.h"

#include <fmt/format.h>

#include <algorithm>

namespace vestral::models::moonshine {

using XE = MoonshineExecutorError;

std::expected<MoonshineServeBatchRequest, XE> moonshine_serve_batch_request(std::shared_ptr<const MoonshineServeBatchModel> model, MoonshineEncoderOutput rows,
                                                                           std::string runtime_identity, ggml_runtime::GraphBackendKind placement,
                                                                           MoonshineDecodeRequest decode, ggml_runtime::JobCancelToken control) {
    const MoonshineGeometry& geo = model->geometry;
    // Contexts of 0 or 1 give a span of 0, as the unsigned subtraction would wrap at 0; 194 gives
    // 193. The frame count is read here because the rows are moved away below.
    const std::uint64_t span = geo.max_ctx < 2 ? 0 : geo.max_ctx - 1, frames = rows.frame_count;
    auto greedy = plan_moonshine_serve_batch_request(geo, span);
    if (!greedy) return std::unexpected(XE{XE::Kind::Decoder, std::move(greedy.error())});
    const MoonshineTokenizer& tokenizer = *model->tokenizer;
    auto bias = decoding::tokenize_phrase_bias(decode.phrases, [&](std::string_view p) { return encode_moonshine_phrase_bias_entry(tokenizer, p); });
    if (!bias) {
        XE failed{XE::Kind::Decoder, fmt::format("moonshine phrase-bias tokenization failed: {}", bias.error().to_string())};
        // Keeps apart a phrase entry the request is to blame for and other tokenization failures.
        failed.request_refused = bias.error().refuses_request();
        return std::unexpected(std::move(failed));
    }
    greedy->phrase_bias = std::move(*bias);
    MoonshineServeBatchRequest r;
    r.runtime_identity = std::move(runtime_identity);
    r.placement = placement;
    r.gpu_class = placement != ggml_runtime::GraphBackendKind::Cpu;
    r.greedy = std::move(*greedy);
    r.control = std::move(control);
    r.model = std::move(model);
    r.state = {{span, span, span}, {frames, frames, frames}};
    r.rows = std::make_shared<const MoonshineEncoderOutput>(std::move(rows));
    r.decode = std::move(decode);
    return r;
}

XE map_moonshine_serve_batch_error(const serve_batch::ServeBatchError& error) {
    std::string text = serve_batch::serve_batch_error_text("moonshine", error);
    // Only a busy lane gets its own kind, with the queue-full flag; every other failure is a
    // decoder error.
    if (const auto busy = serve_batch::serve_batch_busy(error)) return XE{XE::Kind::ServeBatchBusy, std::move(text), {}, busy->queue_full};
    return XE{XE::Kind::Decoder, std::move(text)};
}

serve_batch::ServeBatchConfig moonshine_serve_batch_config(std::uint64_t capacity) {
    // Capacity 3 gives width 3 and queue 3; capacity 20 gives width 8 and queue 20.
    return serve_batch::serve_batch_route_config(std::min(capacity, kMoonshineServeBatchWidthCap), capacity);
}

std::expected<MoonshineGreedyResult, XE> run_moonshine_serve_batch_decode(const MoonshineServeBatchLaneRegistry& lanes, MoonshineServeBatchRequest request,
                                                                         std::uint64_t capacity) {
    // Copied out first: argument evaluation order is unspecified, so reading it beside the move of
    // the request could find it emptied.
    ggml_runtime::JobCancelToken control = request.control;
    auto reply = serve_batch::serve_batch_lane<MoonshineServeBatchFamily>(lanes, moonshine_serve_batch_config(capacity),
                                            std::move(request), std::move(control));
    if (!reply) return std::unexpected(map_moonshine_serve_batch_error(reply.error()));
    return std::move(*reply);
}

}  // namespace vestral::models::moonshine
