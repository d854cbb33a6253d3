#pragma once
// The qualification child, `vestral __vestral-backend-qualification`: an engine process whose boot
// selects the pack its qualification record names (the scope, VESTRAL_OFFLINE=1 and a home of its
// own come from the plugin mode that starts it), which then computes a small graph on the pack's
// device and on the CPU and compares the two. One record on standard output: "qualified" with the
// device, or a failure record; exit 0 or 1. A pack that crashes or hangs here never answers.
#include <ostream>
#include <string_view>

namespace vestral::kernel::backend_plugin {

inline constexpr std::string_view kQualificationModeArgument = "__vestral-backend-qualification";

int run_qualification_child(std::ostream& out);

}  // namespace vestral::kernel::backend_plugin
