// The channel back to the game client: the state, at hello and whenever it
// changes, and a talking event for every talk-status change on the
// session's connection (voice_talk_status, voice.h). A client that never
// says hello is sent nothing, and nothing here asks the host anything for
// it.
#ifndef QEM_VOICE_CHANNEL_H
#define QEM_VOICE_CHANNEL_H

// Hello of the connection of record `record` (-1: none), the text `message`
// ending at `end`: the connection is subscribed with the state, and asks for
// the gate or not. Whatever protocol number the client gives, it gets the
// plug-in's own. [server thread]
void voice_hello(int record, const char *message, const char *end);

// The session started or ended: the state goes to a client that asked.
// [host event thread; host main thread in the unload]
void voice_state_changed(void);

#endif
