#pragma once
// One facility of the shell that pages reach as "plugin:<facility>|<command>". The router has
// already admitted the command for the calling window; the facility gets the command's own name
// and the URL scope the allow-list attached to it, and answers the invoke now or later.
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "dispatch/command.h"
#include "dispatch/dispatcher.h"
#include "dispatch/invoke.h"
#include "json/record.h"
#include "manifest/permissions.h"

namespace vestral::platform {

class Facility {
public:
    virtual ~Facility() = default;
    virtual void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) = 0;
};

// The JSON argument `key`; when it cannot be taken the invoke has been answered with the
// argument error and nothing is returned.
template <class T>
std::optional<T> take_arg(dispatch::Invoke& invoke, std::string_view key) {
    const json::Value* args = std::get_if<json::Value>(&invoke.payload);
    auto taken = json::command_arg<T>(args, invoke.command, key);
    if (!taken) {
        invoke.responder.reject_json(dispatch::json_string_text(taken.error()));
        return std::nullopt;
    }
    return std::move(*taken);
}

// Answers with a message text as a JSON string.
inline void reject_text(dispatch::Invoke& invoke, std::string_view message) {
    invoke.responder.reject_json(dispatch::json_string_text(message));
}

}  // namespace vestral::platform
