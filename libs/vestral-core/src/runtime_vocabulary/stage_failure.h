#pragma once
// Stage failures noted by native code paths (allocation refusals, capacity exhaustion, backends
// that cannot come up) for the party that started the work. The thread's execution scope carries
// a list of observations; a note lands in every observation of the list that is still empty, so
// the first failure wins, also across the threads that share the list. Without a list a note is
// dropped.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::ggml_runtime {

// Class 0 ordinary, 1 a backend or device that cannot be brought up, 2 a terminal device failure,
// 3 the placement check of a candidate attempt.
struct StageFailure {
    std::string stage;
    std::string detail;
    std::uint8_t kind = 0;
    bool operator==(const StageFailure&) const = default;
};

class FailureObservation {
public:
    std::optional<StageFailure> failure() const;
    // How many notes reached the observation, the first one included.
    int notes() const;

private:
    friend void note_stage_failure(std::string, std::string_view, std::uint8_t);
    mutable std::mutex mutex_;
    std::optional<StageFailure> failure_;
    int notes_ = 0;
};

using FailureList = std::shared_ptr<const std::vector<std::shared_ptr<FailureObservation>>>;

// A list of one fresh, empty observation.
FailureList new_failure_list();

void note_stage_failure(std::string detail, std::string_view stage, std::uint8_t kind = 0);

// The failure of the first observation of the list that holds one.
std::optional<StageFailure> collect_first_failures(const FailureList& list);
std::optional<StageFailure> current_first_failure();

// The calling thread's list slot, swapped by the execution scope.
FailureList current_failure_list();
FailureList swap_failure_list(FailureList list);

// Installs a list of one fresh observation on the current thread for its lifetime and restores
// the previous list afterwards; notes made meanwhile reach only this capture.
class StageFailureCapture {
public:
    StageFailureCapture();
    ~StageFailureCapture();
    StageFailureCapture(const StageFailureCapture&) = delete;
    StageFailureCapture& operator=(const StageFailureCapture&) = delete;
    std::optional<StageFailure> first() const { return collect_first_failures(list_); }
    int notes() const { return list_->front()->notes(); }

private:
    FailureList list_;
    FailureList previous_;
};

}  // namespace vestral::ggml_runtime
