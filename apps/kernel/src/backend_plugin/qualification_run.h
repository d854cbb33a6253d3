#pragma once
// The qualification child, `vestral __vestral-backend-qualification`: an engine process whose boot
// selects the pack its qualification record names (the scope, VESTRAL_OFFLINE=1 and a home of its
// own come from the plugin mode that starts it), which then computes a small graph on the pack's
// device and on the CPU and compares the two. One record on standard output: "qualified" with the
// device, or a failure record; exit 0 or 1. A pack that crashes or hangs here never answers.
#include <ostream>
#include <string>
#include <string_view>

#include "json/record.h"

namespace vestral::kernel::backend_plugin {

inline constexpr std::string_view kQualificationModeArgument = "__vestral-backend-qualification";

// The child's record as the plugin mode reads it: "qualified" with the device, or "failed" with
// the message.
struct QualificationAnswer {
    std::string event;
    std::string backend_id;
    std::string device;
    std::string message;

    using T = QualificationAnswer;
    static constexpr auto json_record =
        json::record("QualificationAnswer", json::lenient, json::field("event", &T::event, json::defaulted()),
                     json::field("backend_id", &T::backend_id, json::defaulted()),
                     json::field("device", &T::device, json::defaulted()), json::field("message", &T::message, json::defaulted()));
};

int run_qualification_child(std::ostream& out);

}  // namespace vestral::kernel::backend_plugin
