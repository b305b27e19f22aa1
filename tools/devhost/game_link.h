// The game side as the devhost sees it: how many game clients are connected
// to the plug-in's port, and a game client of the devhost's own (for the
// demo and the preview) that speaks to the plug-in as a game script does.
#ifndef QEM_DEVHOST_GAME_LINK_H
#define QEM_DEVHOST_GAME_LINK_H

#include <string>

namespace devhost {

// Reads the system's TCP table and shows a change in the number of game
// clients connected to the plug-in's port. Under the lock.
void game_connections_poll();

// The devhost's own game client. With `hello` it opts in to the plug-in's
// messages, and every text message it receives is shown as it arrives
// ("received" events) and kept in the state's game view. Connects with
// retries; null with a sentence in *error when it could not.
struct GameLink;
GameLink *game_link_open(bool hello, std::string *error);
// Sends one text message and waits until the plug-in has handled it.
bool game_link_send(GameLink *g, const std::string &text);
// A normal close, then the link is gone (null is accepted).
void game_link_close(GameLink *g);

} // namespace devhost

#endif
