#pragma once
// The hooks the test families share: requests of one group with one prompt batch together, a
// request can be refused, and a finished slot answers with its tokens and finish byte.
#include <vector>

#include "serve_batch/slot_table.h"

namespace vestral::serve_batch::testing {

// `Request` has `greedy`, `group` and `refused`.
template <class Request>
struct ToyHooks {
    struct Output {
        std::vector<uint32_t> tokens;
        SlotFinishReason finish;
    };

    static const decoding::Seq2SeqGreedyRequest& greedy_request(const Request& request) { return request.greedy; }
    static bool is_batch_compatible(const Request& a, const Request& b) {
        return a.group == b.group && a.greedy.prompt_tokens == b.greedy.prompt_tokens;
    }
    static std::expected<SlotState<Request>, ServeBatchError> validate(Request request) {
        if (request.refused) return std::unexpected(ServeBatchError::decode_failed("refused"));
        auto stop_ids = decoding::collect_stop_token_ids(request.greedy);
        return SlotState<Request>{std::move(request), std::move(stop_ids), {}, {}, SlotFinishReason::Running};
    }
    static std::expected<void, ServeBatchError> greedy_step(SlotState<Request>& state, std::vector<float> row) {
        auto stepped = serve_batch_greedy_step(state.request.greedy, state.generated_tokens, state.token_probabilities, state.finish,
                                               state.stop_ids, std::move(row));
        if (!stepped) return std::unexpected(ServeBatchError::decode_failed(stepped.error().to_string()));
        return {};
    }
    static std::expected<Output, ServeBatchError> finish_slot(SlotState<Request> state) {
        const auto finish = state.finish == SlotFinishReason::Running ? SlotFinishReason::EndOfText : state.finish;
        return Output{std::move(state.generated_tokens), finish};
    }
};

}  // namespace vestral::serve_batch::testing
