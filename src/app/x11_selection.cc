/*
 * Finds out whether a selection has an owner with up to two blocking round trips per screen: the
 * name is turned into an atom, then the atom's owner is asked for. qtX11Connection() supplies the
 * connection Qt already holds. Its null result off X11 can be passed straight on and reads as "not
 * owned".
 */
#include "app/x11_selection.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace nimbrel {

namespace {

// xcb allocates replies with malloc, so they must go back through free and not delete.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};

}  // namespace

bool x11SelectionOwned(xcb_connection_t* connection, const std::string& prefix) {
  if (!connection || xcb_connection_has_error(connection)) return false;
  const int screens = xcb_setup_roots_length(xcb_get_setup(connection));
  for (int screen = 0; screen < screens; ++screen) {
    const std::string name = prefix + std::to_string(screen);
    std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, /*only_if_exists=*/1, static_cast<uint16_t>(name.size()),
                        name.data()),
        nullptr));
    // A name no client ever made has no owner either.
    if (!atom || atom->atom == XCB_ATOM_NONE) continue;
    std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                      nullptr));
    // A failed request leaves a null reply, which counts as no owner, and the search moves to the
    // next screen.
    if (owner && owner->owner != XCB_WINDOW_NONE) return true;
  }
  return false;
}

xcb_connection_t* qtX11Connection() {
  if (!qGuiApp) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

}  // namespace nimbrel
