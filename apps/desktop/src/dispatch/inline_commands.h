#pragma once
// Commands whose whole logic lives in the command layer.
#include <atomic>
#include <map>
#include <string>

#include "updater/download_accel.h"

namespace vestral::dispatch {

// The dictation hook's mode: true (the start value) is push-to-talk. The keyboard hook reads it
// on every key event; only `dictation_hotkey_set_mode` writes it.
std::atomic<bool>& push_to_talk_flag();

void dictation_hotkey_set_mode(bool push_to_talk);

// Stores the switch and points catalog and kernel downloads at the matching source for the
// kernels started from now on; the stored configuration is not touched.
void desktop_set_download_accel(desktop::DownloadAccelState& state, bool enabled);

// Catalog family id -> whether its engine executor produces word timings natively.
std::map<std::string, bool> native_word_anchor_support();

}  // namespace vestral::dispatch
