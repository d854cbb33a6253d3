#pragma once
// Install links (vestral://install?model=<id>) from the command line, from second launches and
// from the deep-link facility. Their model identifiers wait in DeepLinkBuffer until the front
// end first takes them; after that they are emitted as "deeplink://install".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/deep_link_buffer.h"

namespace vestral::desktop {

class App;

inline constexpr std::string_view kDeepLinkInstallEvent = "deeplink://install";
inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";


// A model identifier is a catalog pull name; anything longer is no identifier at all. One
// delivery, and what waits for the front end, carries at most kMaxInstallModels of them.
inline constexpr std::size_t kMaxInstallModelIdBytes = 256;
inline constexpr std::size_t kMaxInstallModels = 16;

// The non-empty "model" values of every install link among `texts`, in order: those longer than
// kMaxInstallModelIdBytes are dropped, and the list stops at kMaxInstallModels.
std::vector<std::string> install_link_model_ids(const std::vector<std::string>& texts);

void deliver_deep_links(App& app, const std::vector<std::string>& model_ids);

// A second launch handed its arguments to this instance.
void on_second_instance(App& app, const std::vector<std::string>& arguments);

// The deep-link facility's event payload: a JSON array of absolute URLs; anything else is
// ignored.
void on_deep_link_urls(App& app, std::string_view payload);

// Makes the running executable the desktop's handler of "vestral:" links, which then reach it
// as arguments; logs what stayed as another program or the user left it.
void register_deep_link_handler();


}  // namespace vestral::desktop
