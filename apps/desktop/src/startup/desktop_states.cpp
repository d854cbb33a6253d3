#include "startup/desktop_states.h"

#include <array>
#include <memory>
#include <optional>

#include "backend_manager/kernel_status.h"
#include "backend_plugin_host/plugin_host.h"
#include "capture/microphone_capture.h"
#include "capture/recordings.h"
#include "capture/system_audio_capture.h"
#include "desktop_shell/main_window.h"
#include "dictation/dictation_desktop.h"
#include "dictation/global_shortcut.h"
#include "dispatch/app.h"
#include "dispatch/inline_commands.h"
#include "engine_activity/engine_activity.h"
#include "media_grants/media_grant_registry.h"
#include "media_grants/native_drop_claims.h"
#include "media_grants/picked_folders.h"
#include "platform/linux/audio_pulse.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_focus_ping.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/x11_key_injector.h"
#include "platform/linux/x11_keyboard_hook.h"
#include "remote_compute/remote_realtime.h"
#include "sidecar/daemon_supervisor.h"
#include "startup/deep_links.h"
#include "startup/run_events.h"

namespace vestral::desktop {

namespace {

using CaptureSlots = std::array<std::shared_ptr<capture::CaptureSlot>, 2>;

}  // namespace

void manage_capture_states(App& app, const std::shared_ptr<platform::AudioHost>& audio,
                           const std::function<std::filesystem::path()>& recordings) {
    dispatch::StateRegistry& states = app.states();
    auto& microphone = states.manage<capture::MicrophoneAudioCaptureState>("vestral_desktop::capture::MicrophoneAudioCaptureState",
                                                                           audio, recordings);
    auto& system_audio = states.manage<capture::SystemAudioCaptureState>("vestral_desktop::capture::SystemAudioCaptureState", audio,
                                                                         recordings);
    // A capture holds its engine-activity lease until it stops, and a kernel switch waits for the
    // last lease: a switch still waiting at exit would hold the run time's join for ever. Its
    // recording, kept in memory, is saved as it ends, before a relaunch's new image would end it.
    const CaptureSlots slots{microphone.slot, system_audio.slot};
    app.tasks().add_stop_hook(
        [slots] {
            for (const auto& slot : slots) capture::end_capture_session(*slot);
        },
        [slots] {
            for (const auto& slot : slots) capture::reopen_capture_slot(*slot);
        });
}

// States of subsystems that are not part of the build yet join this list, in their place, when
// they land.
void register_managed_states(App& app) {
    dispatch::StateRegistry& states = app.states();
    states.manage<media_grants::NativeDropClaims>("vestral_desktop::media_grants::NativeDropClaims");
    states.manage<media_grants::MediaGrantRegistry>("vestral_desktop::media_grants::MediaGrantRegistry");
    states.manage<media_grants::PickedFolders>("vestral_desktop::media_grants::PickedFolders");
    states.manage<desktop_shell::MainWindowShownState>("vestral_desktop::desktop_shell::MainWindowShownState");
    states.manage<DeepLinkBuffer>("vestral_desktop::DeepLinkBuffer");
    states.manage<backend_manager::KernelManagerState>("vestral_desktop::backend_manager::KernelManagerState");
    // A pack download or import has no time limit: still running at exit, its task would hold the
    // run time's join, and so the exit, until it finished. It ends as a cancel ends it, and so
    // does one whose task the exit let start: the cancel holds until the run time is gone, or until
    // the run goes on after a relaunch.
    auto runs_ended = std::make_shared<std::optional<backend_plugin_host::PluginRunsEnded>>();
    app.tasks().add_stop_hook(
        [runs_ended] {
            if (!*runs_ended) runs_ended->emplace();
        },
        [runs_ended] { runs_ended->reset(); });
    states.manage<DownloadAccelState>("vestral_desktop::download_accel::DownloadAccelState");
    states.manage<engine_activity::EngineActivityRegistry>("vestral_desktop::engine_activity::EngineActivityRegistry");
    auto& remote = states.manage<remote_compute::RemoteComputeStore>("vestral_desktop::remote_compute::RemoteComputeStore");
    // A transcription on the paired server may wait half an hour for its result, any request
    // seconds for a host that does not answer; the exit does not.
    app.tasks().add_stop_hook(
        [requests = std::weak_ptr(remote.requests)] {
            if (auto running = requests.lock()) running->close();
        },
        [requests = std::weak_ptr(remote.requests)] {
            if (auto running = requests.lock()) running->reopen();
        });
    states.manage<remote_compute::RemoteRealtimeStore>("vestral_desktop::remote_compute::RemoteRealtimeStore");
    auto& supervisor = states.manage<sidecar::DaemonSupervisor>("vestral_desktop::sidecar::DaemonSupervisor");
    // A transcription waits on the kernel for as long as it works, and the new image of a relaunch
    // would end it all the same: it ends at once rather than hold the relaunch up.
    app.tasks().add_stop_hook([ended = supervisor.uploads_ended] { ended->store(true); },
                              [ended = supervisor.uploads_ended] { ended->store(false); });
    manage_capture_states(app, platform::make_pulse_audio_host(), capture::recordings_directory);
    // A relaunch holds the event loop while running tasks end, as the exit has ended it: typing
    // still running asks none of our windows whether it read its keys, nobody would answer.
    app.tasks().add_stop_hook([] { platform::set_own_event_loop_running(false); }, [] { platform::set_own_event_loop_running(true); });
    // The X session's keyboard and clipboard; the keyboard is listened to once a shortcut needs it.
    states.manage<dictation::DictationDesktop>("vestral_desktop::dictation::DictationDesktop",
                                               std::make_unique<platform::X11KeyboardHook>(), std::make_unique<platform::X11KeyInjector>(),
                                               platform::X11Clipboard::open(), dispatch::push_to_talk_flag(), shutdown_latch());
    states.manage<dictation::DictationShortcutState>("vestral_desktop::dictation::DictationShortcutState",
                                                     std::make_unique<platform::X11GlobalShortcuts>());
}

}  // namespace vestral::desktop
