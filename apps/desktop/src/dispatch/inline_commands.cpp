/*
 * Small command bodies: two set process-wide switches, and one passes on a built-in lookup.
 */
#include "dispatch/inline_commands.h"

#include "arch/builtin_inventory.h"
#include "common/env.h"

namespace vestral::dispatch {

std::atomic<bool>& push_to_talk_flag() {
    // A function-local static is initialised once, thread-safely, on first use, so start-up order
    // does not matter.
    static std::atomic<bool> flag{true};
    return flag;
}

void dictation_hotkey_set_mode(bool push_to_talk) { push_to_talk_flag().exchange(push_to_talk); }

void desktop_set_download_accel(desktop::DownloadAccelState& state, bool enabled) {
    state.enabled.store(enabled);
    set_env_overlay("VESTRAL_CATALOG_ENDPOINT", std::nullopt);
    set_env_overlay("VESTRAL_DOWNLOAD_SOURCE", enabled ? "china" : "global");
}

std::map<std::string, bool> native_word_anchor_support() { return arch::native_word_anchor_support_by_family(); }

}  // namespace vestral::dispatch
