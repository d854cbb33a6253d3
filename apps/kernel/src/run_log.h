#pragma once
// The runs this kernel finished (file transcriptions and realtime sessions), newest first, so that
// the operator of a serving computer sees what its clients ran.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace vestral::kernel {

inline constexpr std::string_view kTranscriptionRun = "transcription";
inline constexpr std::string_view kRealtimeRun = "realtime";

struct FinishedRun {
    std::string kind;
    bool success = false;
};

class RunLog {
public:
    explicit RunLog(std::size_t capacity = 50) : capacity_(capacity) {}

    void record(std::string_view kind, bool success);
    // {"data": [{kind, success}, ...]}, newest first.
    std::string json() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<FinishedRun> runs_;  // newest first; the oldest fall off past the capacity
    std::size_t capacity_;
};

}  // namespace vestral::kernel
