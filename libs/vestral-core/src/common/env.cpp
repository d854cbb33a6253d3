#include "common/env.h"

#include <cstdlib>

#include "common/text.h"

namespace vestral {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_var_non_empty(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool parse_bool_switch(std::string_view text) {
    for (std::string_view on : {"1", "on", "yes", "true"}) {
        if (equals_ignore_ascii_case(text, on)) return true;
    }
    return false;
}

bool env_switch(const char* name) {
    auto value = env_var(name);
    return value && parse_bool_switch(*value);
}

}  // namespace vestral
