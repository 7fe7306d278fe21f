// Questions the shell asks the X server directly: whether some client owns a manager selection
// such as _NET_SYSTEM_TRAY_S0 (a system tray runs) or _NET_WM_CM_S0 (a compositing manager
// runs). Any thread that may use `connection`.
#ifndef NIMBREL_APP_X11_SELECTION_H_
#define NIMBREL_APP_X11_SELECTION_H_

#include <string>

typedef struct xcb_connection_t xcb_connection_t;

namespace nimbrel {

// Whether a client owns the selection `prefix` + <screen number> on any screen of the display
// behind `connection` ("_NET_WM_CM_S" asks about _NET_WM_CM_S0, _NET_WM_CM_S1, ...). False
// without a connection, and for a selection name no client ever made.
bool x11SelectionOwned(xcb_connection_t* connection, const std::string& prefix);

// The X connection of Qt's xcb platform; null on any other platform.
xcb_connection_t* qtX11Connection();

}  // namespace nimbrel

#endif  // NIMBREL_APP_X11_SELECTION_H_
