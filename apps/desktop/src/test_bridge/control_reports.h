#pragma once
// Answers of the test bridge's control socket that report what the application did: the
// dialogs it showed, the URLs and files it handed to the desktop, its tray icons and the
// window operations the pages asked for. Each is one JSON object with "ok": true.
#include <optional>
#include <string>
#include <utility>

#include "platform/fake/fake_tray_host.h"
#include "platform/fake/memory_window_controls.h"
#include "platform/fake/recording_url_opener.h"
#include "platform/fake/scripted_dialog_host.h"

namespace vestral::test_bridge {

// {"ok", "shown": [{"kind", "window", "title", "text", "choices"}], "waiting"}
std::string dialogs_report(const platform::ScriptedDialogHost& dialogs);
// {"ok", "urls": [...], "revealed": [...]}
std::string opened_report(const platform::RecordingUrlOpener& opener);
// {"ok", "icons": [{"id", "tooltip", "picture": "normal" | "dictation" | "other",
//                    "menu": [{"id", "text", "enabled", "checked", "children"}]}]}
std::string tray_report(const platform::FakeTrayHost& tray);
// {"ok", "steps": ["minimize main", …]}
std::string windows_report(const platform::MemoryWindowControls& windows);

}  // namespace vestral::test_bridge
