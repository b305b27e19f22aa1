// The demo's game client: a script stepped by the run loop. Two players walk
// around the listener, we get into a car, whisper, a third player calls over
// the radio, and the talk events show who speaks. It talks to the plug-in
// over its WebSocket exactly as a game script does (it says hello and shows
// what the plug-in tells it); the devhost sees the host calls that follow.
#ifndef QEM_DEVHOST_DEMO_H
#define QEM_DEVHOST_DEMO_H

#include "host.h"

namespace devhost {

struct DemoScript;
DemoScript *demo_create(bool fast);
// Runs what is due at `t` seconds; false once the script has ended.
bool demo_step(DemoScript *d, Plugin *p, double t);
// The summary line; after the plug-in has stopped, so that its count of host
// calls is the run's total.
void demo_summary(DemoScript *d);
void demo_destroy(DemoScript *d);

} // namespace devhost

#endif
