#pragma once
// A click on a web view ends the page's tooltip. The web view names a new tooltip only when the
// pointer moves onto an element with another title, so a control that the click replaced
// under a still pointer would otherwise keep the old control's tooltip up.
#include <gtk/gtk.h>

namespace vestral::platform {

void end_tooltips_on_click(GtkWidget* view);

}  // namespace vestral::platform
