/*
 * Links the live captures of a thread into a stack, so one noted failure reaches every enclosing
 * capture; each counts all notes but keeps only the first.
 */
#include "ggml_runtime/stage_failure.h"

namespace vestral::ggml_runtime {
namespace {
thread_local StageFailureCapture* innermost = nullptr;
}

// Captures must be destroyed in reverse order of creation, on their own thread.
StageFailureCapture::StageFailureCapture() : outer_(innermost) { innermost = this; }

StageFailureCapture::~StageFailureCapture() { innermost = outer_; }

void note_stage_failure(std::string detail, std::string_view stage, std::uint8_t kind) {
    for (StageFailureCapture* c = innermost; c != nullptr; c = c->outer_) {
        ++c->notes_;
        if (!c->first_) c->first_ = StageFailure{std::string(stage), detail, kind};
    }
}

}  // namespace vestral::ggml_runtime
