// The whisper list: the clients the own client whispers to, kept by the
// session and sent to the host whole after every change.
#ifndef QEM_VOICE_WHISPER_H
#define QEM_VOICE_WHISPER_H

#include "voice_session.h"

// A whisperUpdate of the connection of record `record` (-1: none): its add
// list, then its remove list, applied to the session's list, which goes to
// the host. [server thread] no allocation.
void voice_whisper_update(int record, const char *text);

// The connection of message `m` has ended: the list is emptied, at the host
// as soon as the own client is known (until then the clear is owed).
// [server thread]
void voice_whisper_empty(const VoiceSessionMessage &m);

// The host's list, emptied in the plug-in while the own client was not
// known, is cleared now that it is (for a message of record `record`).
// [server thread]
void voice_whisper_clear_owed(int record);

#endif
