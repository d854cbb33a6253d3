#pragma once
namespace vestral::desktop {

class App;

// The setup hook: runs once on the event-loop thread after the windows exist, writing the six
// stage records as it goes.
void setup_desktop_app(App& app);

}  // namespace vestral::desktop
