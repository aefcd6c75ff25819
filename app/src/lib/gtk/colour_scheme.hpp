// The desktop's colour scheme as the desktop settings portal states it
// (org.freedesktop.appearance color-scheme: 1 prefers dark), which GTK 3
// does not read by itself: desktops that keep a light toolkit theme and say
// "dark" only there would otherwise get a light window and a light page.
//
// `follow_portal_colour_scheme` asks the portal once, before the window and
// the page exist, and then follows its changes: a dark preference sets the
// toolkit's dark-variant preference, which the window and the page's
// colour-scheme preference follow; anything else leaves the toolkit's own
// settings as they are. It never starts the portal and waits for its answer
// at most a short while; without a session bus or a portal it does nothing.
// Main thread only.
#pragma once

namespace tolvek::app {

void follow_portal_colour_scheme();

}  // namespace tolvek::app
