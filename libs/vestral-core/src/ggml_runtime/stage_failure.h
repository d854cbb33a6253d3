#pragma once
// Stage failures noted by native code paths (allocation refusals, capacity exhaustion) for the
// failure observation of the running job. The execution scope of a job installs a capture on its
// thread; with no capture installed a note is dropped. The first failure of a capture wins.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::ggml_runtime {

struct StageFailure {
    std::string stage;
    std::string detail;
    std::uint8_t kind = 0;
};

void note_stage_failure(std::string detail, std::string_view stage, std::uint8_t kind = 0);

// Installs a capture on the current thread for its lifetime (captures nest; every active one
// that has no failure yet records the note).
class StageFailureCapture {
public:
    StageFailureCapture();
    ~StageFailureCapture();
    StageFailureCapture(const StageFailureCapture&) = delete;
    StageFailureCapture& operator=(const StageFailureCapture&) = delete;
    const std::optional<StageFailure>& first() const { return first_; }
    int notes() const { return notes_; }

private:
    friend void note_stage_failure(std::string, std::string_view, std::uint8_t);
    std::optional<StageFailure> first_;
    int notes_ = 0;
    StageFailureCapture* outer_;
};

}  // namespace vestral::ggml_runtime
