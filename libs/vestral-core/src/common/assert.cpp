/*
 * Reports a failed invariant by throwing, with "text (file:line)" as the message.
 */
#include "common/assert.h"

#include <fmt/format.h>

namespace vestral {

void invariant_failed(const char* text, const char* file, int line) {
    throw InvariantViolation(fmt::format("{} ({}:{})", text, file, line));
}

}  // namespace vestral
