/*
 * Writes what the greedy loop picked at each step, and the strongest logits behind it, either as
 * JSON lines appended to a file or as plain lines on standard error. The trace kind selects the
 * form and environment variables switch it on; with any other kind the calls do nothing. The file
 * is opened and closed again for each line, so no state is kept between calls.
 */
#include "decoding/seq2seq_trace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"
#include "json/writer.h"

namespace vestral::decoding {

namespace {

constexpr std::size_t kTopK = 8;

std::string json_text(const std::string& raw) {
    std::string out;
    // Bytes that are not valid UTF-8 are replaced before escaping, since JSON text has to be valid
    // UTF-8.
    json::append_escaped(out, utf8_lossy(raw));
    return out;
}

std::vector<std::pair<std::uint32_t, float>> top_finite(std::span<const float> row) {
    std::vector<std::pair<std::uint32_t, float>> top;
    for (std::size_t i = 0; i < row.size(); ++i) {
        // The position is stored with the value because dropping non-finite entries shifts the
        // rest, and the position is the token id.
        if (std::isfinite(row[i])) top.emplace_back(static_cast<std::uint32_t>(i), row[i]);
    }
    const std::size_t k = std::min(kTopK, top.size());
    // Only the first k entries get sorted. Equal values go by lower id, in line with the pick's
    // tie rule: {1, NaN, 3, 3} gives ids 2, 3, 0.
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(k), top.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second || (a.second == b.second && a.first < b.first); });
    top.resize(k);
    return top;
}

}  // namespace

void write_seq2seq_debug_trace(std::string_view line) {
    const auto path = env_var("VESTRAL_SEQ2SEQ_TRACE_FILE");
    if (!path) return;
    // Appending only, never through a symbolic link.
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return;
    struct stat st {};
    // Size 0 means that no header has been written yet. The three variables are read only then; a
    // file that already has content takes lines without them.
    if (::fstat(fd.get(), &st) == 0 && st.st_size == 0) {
        const auto mode = env_var("VESTRAL_SEQ2SEQ_TRACE_MODE");
        const auto provider = env_var("VESTRAL_SEQ2SEQ_TRACE_PROVIDER");
        const auto device = env_var("VESTRAL_SEQ2SEQ_TRACE_DEVICE");
        // The line is dropped and the file stays empty, so the next call tries the header again.
        if (!mode || !provider || !device) return;
        (void)write_all(fd.get(), fmt::format(R"({{"schema":"{}","event":"header","mode":{},"provider":{},"device":{}}})"
                                              "\n",
                                              kSeq2SeqDebugTraceSchema, json_text(*mode), json_text(*provider), json_text(*device)));
    }
    // The newline is joined to the line first, so that both go out in one write_all call.
    std::string out(line);
    out += '\n';
    (void)write_all(fd.get(), out);  // a failed trace write is dropped
}

void trace_greedy_token(DecodeTraceKind kind, std::size_t step_index, std::uint32_t token_id, bool is_eot) {
    if (kind == DecodeTraceKind::WhisperStderrTrace) {
        if (!env_var("VESTRAL_WHISPER_GGML_TRACE")) return;
        std::fputs(fmt::format("vestral_whisper_ggml_trace stage=greedy_decode event=token status=ok step_index={} token_id={} "
                               "is_eot={}\n",
                               step_index, token_id, is_eot)
                       .c_str(),
                   stderr);
    } else if (kind == DecodeTraceKind::Seq2SeqDebugTrace) {
        write_seq2seq_debug_trace(fmt::format(R"({{"schema":"{}","event":"token","step_index":{},"token_id":{},"is_eot":{}}})",
                                              kSeq2SeqDebugTraceSchema, step_index, token_id, is_eot));
    }
}

void trace_greedy_topk(DecodeTraceKind kind, std::size_t step_index, std::span<const float> row) {
    if (kind == DecodeTraceKind::WhisperStderrTrace) {
        // A variable of its own, so the top-k lines can be switched on without the token lines.
        if (!env_var("VESTRAL_WHISPER_GGML_TRACE_TOPK")) return;
        std::string items;
        for (const auto& [id, value] : top_finite(row)) items += fmt::format("{}{}:{:.6f}", items.empty() ? "" : ",", id, value);
        std::fputs(fmt::format("vestral_whisper_ggml_trace stage=greedy_decode event=topk status=ok step_index={} topk={}\n",
                               step_index, items)
                       .c_str(),
                   stderr);
    } else if (kind == DecodeTraceKind::Seq2SeqDebugTrace) {
        // The writer tests this variable as well; testing it here spares the scan and sort of the
        // whole row when the trace is off.
        if (!env_var("VESTRAL_SEQ2SEQ_TRACE_FILE")) return;
        std::string items;
        for (const auto& [id, value] : top_finite(row)) {
            // The comma goes before each item but the first, so the array has no trailing comma,
            // and an empty result gives an empty array.
            items += fmt::format(R"({}{{"token_id":{},"value":{:.6f}}})", items.empty() ? "" : ",", id, value);
        }
        write_seq2seq_debug_trace(fmt::format(R"({{"schema":"{}","event":"top_k","step_index":{},"items":[{}]}})",
                                              kSeq2SeqDebugTraceSchema, step_index, items));
    }
}

}  // namespace vestral::decoding
