#pragma once
// The C library's locale set for a scope to one that writes numbers with a decimal comma, as a
// desktop toolkit sets the user's locale at start-up: for the readers of file and record numbers,
// which must not follow it.
#include <clocale>
#include <cstring>
#include <string>

#include "test_support.h"

namespace vestral::testing {

class DecimalCommaLocale {
public:
    // The scripts/bootstrap step generates this locale; elsewhere it may be missing, and the asking
    // test skips (under CI=true it fails instead).
    static constexpr const char* kName = "de_DE.UTF-8";

    DecimalCommaLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
        active_ = std::setlocale(LC_ALL, kName) != nullptr;
        if (active_ && std::strcmp(std::localeconv()->decimal_point, ",") != 0) restore();
        if (!active_) missing_reference_tool(std::string("the locale ") + kName);
    }
    ~DecimalCommaLocale() { restore(); }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    bool active() const { return active_; }

private:
    void restore() {
        std::setlocale(LC_ALL, previous_.c_str());
        active_ = false;
    }

    std::string previous_;
    bool active_ = false;
};

}  // namespace vestral::testing
