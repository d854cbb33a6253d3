#pragma once
// The shell's own facilities as the pages reach them: "plugin:<facility>|<command>" invokes are
// checked against the allow-list (calling window, page origin) and run here; every other name
// is left to the application's dispatcher. Each shell builds one with its platform's hosts.
#include <memory>

#include "dispatch/invoke.h"
#include "platform/dialog_host.h"
#include "platform/url_opener.h"
#include "platform/window_controls.h"

namespace vestral::desktop {
class App;
}

namespace vestral::platform {

class CurrentDeepLinkFacility;
class DialogFacility;
class EventFacility;
class FileScope;
class FsFacility;
class HttpFacility;
class MediaAssets;
class OpenerFacility;
class WindowFacility;

inline constexpr std::string_view kFacilityPrefix = "plugin:";

struct FacilityHosts {
    std::unique_ptr<DialogHost> dialogs;
    std::unique_ptr<UrlOpener> opener;
    std::unique_ptr<WindowControls> windows;
};

class ShellFacilities {
public:
    ShellFacilities(desktop::App& app, FacilityHosts hosts);
    ~ShellFacilities();

    // False, leaving the invoke untouched, when its name does not start with "plugin:".
    // Otherwise takes it: a command the allow-list refuses for the calling window or origin is
    // answered "Command {name} not allowed by ACL" and does not run.
    bool route(dispatch::Invoke& invoke, bool local_origin);

    // The window's page is gone (a reload, a new document): what the shell held for that page
    // alone, which no later page can reach, goes with it. The user's grants stay.
    void page_ended(std::string_view window);

    CurrentDeepLinkFacility& deep_link() { return *deep_link_; }
    DialogHost& dialogs() { return *hosts_.dialogs; }
    UrlOpener& opener() { return *hosts_.opener; }
    FileScope& file_scope() { return *file_scope_; }
    MediaAssets& media_assets() { return *media_assets_; }
    EventFacility& events() { return *event_; }

private:
    FacilityHosts hosts_;
    std::unique_ptr<FileScope> file_scope_;
    std::unique_ptr<MediaAssets> media_assets_;
    std::unique_ptr<CurrentDeepLinkFacility> deep_link_;
    std::unique_ptr<DialogFacility> dialog_;
    std::unique_ptr<EventFacility> event_;
    std::unique_ptr<FsFacility> fs_;
    std::unique_ptr<HttpFacility> http_;
    std::unique_ptr<OpenerFacility> opener_;
    std::unique_ptr<WindowFacility> window_;
};

}  // namespace vestral::platform
