#include "dispatch/dispatcher.h"

#include <fmt/format.h>

#include "dispatch/command_names.h"
#include "dispatch/command_table.h"

namespace vestral::dispatch {

bool handle_invoke(Invoke&& invoke) {
    const CommandRow* row = find_command(invoke.command);
    if (row == nullptr) return false;
    Invoke taken = std::move(invoke);
    if (!window_may_call(*row, taken.window_label)) {
        taken.responder.reject(json::Value(taken.window_label ? fmt::format("Command {} not allowed by ACL", taken.command)
                                                              : std::string(kNotAWindowText)));
        return true;
    }
    // A failing operation is a defect: it is logged, and the event loop goes on.
    detail::call_guarded(taken, row->handler.call);
    return true;
}

std::string command_not_found_text(std::string_view name) {
    // A command of the vocabulary whose row has not landed yet is named as such, so a view can
    // tell the user instead of reporting an unknown name.
    for (const CommandName& c : kCommandNames) {
        if (c.name == name) return fmt::format("{} is not available in this build yet.", name);
    }
    return fmt::format("Command {} not found", name);
}

}  // namespace vestral::dispatch
