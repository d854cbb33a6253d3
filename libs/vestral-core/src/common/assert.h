#pragma once
// Invariant checks that stay on in release builds. A failed invariant is a bug: it throws
// InvariantViolation, which thread and process entry points catch and report.
#include <stdexcept>
#include <string>

namespace vestral {

class InvariantViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void invariant_failed(const char* text, const char* file, int line);

}  // namespace vestral

#define VESTRAL_ASSERT(cond, text)                                   \
    do {                                                              \
        if (!(cond)) ::vestral::invariant_failed((text), __FILE__, __LINE__); \
    } while (false)
