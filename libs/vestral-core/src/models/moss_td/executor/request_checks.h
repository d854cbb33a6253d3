#pragma once
// The checks a MOSS request passes before its decode: audio within 1 … 960,000 samples, a
// generation budget the decoder context leaves room for, and a planned self-attention cache that
// holds exactly the prompt and every generated token but the last.
#include <cstdint>
#include <expected>
#include <string>

namespace vestral::models::moss_td {

std::expected<void, std::string> check_moss_td_audio(std::uint64_t samples);

struct MossTdRequestPositions {
    std::uint64_t budget = 0;
    std::uint64_t total = 0;  // prompt + budget
};
std::expected<MossTdRequestPositions, std::string> plan_moss_td_request_positions(std::uint64_t samples, std::uint64_t prompt_tokens,
                                                                                 std::uint64_t max_positions);

// The plan's logical span must be total − 1 and its resident span within the context cap.
std::expected<void, std::string> check_moss_td_planned_kv(std::uint64_t logical, std::uint64_t resident, const MossTdRequestPositions& positions,
                                                          std::uint64_t max_positions);

}  // namespace vestral::models::moss_td
