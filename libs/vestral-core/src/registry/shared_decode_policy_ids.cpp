/*
 * Answers whether a policy id is one of the fixed ids in the table, by exact, case-sensitive
 * comparison in a linear scan; an empty or unlisted id gives false.
 */
#include "registry/shared_decode_policy_ids.h"

#include <algorithm>
#include <iterator>

namespace vestral::registry {

namespace {

constexpr std::string_view kSharedPolicies[] = {
    "cohere-transcribe.greedy.seq2seq.v1", "whisper.greedy.seq2seq.v1",     "qwen3-asr.greedy.seq2seq.v1",
    "parakeet-ctc.greedy.ctc.v0",          "wav2vec2-ctc.greedy.ctc.v0",    "moonshine.greedy.seq2seq.v1",
    "sensevoice.greedy.ctc.v0",            "firered-aed.greedy.seq2seq.v0", "firered-llm.greedy.seq2seq.v0",
    "funasr-nano.greedy.seq2seq.v0",       "mimo-asr.greedy.seq2seq.v0",    "moss-transcribe-diarize.greedy.seq2seq.v0",
    "granite-speech.greedy.seq2seq.v0",
};
// Adding or removing an id stops the build until this count is changed along with it.
static_assert(std::size(kSharedPolicies) == 13);

}  // namespace

bool is_shared_decode_policy(std::string_view policy_id) {
    return std::find(std::begin(kSharedPolicies), std::end(kSharedPolicies), policy_id) != std::end(kSharedPolicies);
}

}  // namespace vestral::registry
