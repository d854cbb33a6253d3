/*
 * Maps an environment variable's text to on, off or unset by comparing the whole cleaned-up word
 * with two fixed lists, so a misspelt value counts as not said rather than as off.
 */
#include "registry/env_switch.h"

#include <string>

#include "common/env.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::registry {

SwitchValue parse_env_switch(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value)) return SwitchValue::Unset;
    // For example, " Yes " becomes "yes" and reads as on.
    const std::string word = to_ascii_lower(trim_unicode_whitespace(*value));
    for (std::string_view on : {"1", "on", "yes", "true"}) {
        if (word == on) return SwitchValue::On;
    }
    for (std::string_view off : {"0", "no", "off", "none", "false"}) {
        if (word == off) return SwitchValue::Off;
    }
    return SwitchValue::Unset;
}

SwitchValue read_env_switch(const char* name) {
    const auto value = env_var(name);
    return value ? parse_env_switch(*value) : SwitchValue::Unset;
}

bool read_env_flag(const char* name) { return read_env_switch(name) == SwitchValue::On; }

}  // namespace vestral::registry
