// The position update: the listener placed in 3D, and every nearby player
// placed, given a volume by distance and a filter.
#ifndef QEM_VOICE_POSITION_H
#define QEM_VOICE_POSITION_H

// A positionUpdate of the connection of record `record` (-1: none), the
// text ending at `end`, its first NUL. [server thread] no allocation.
void voice_position_update(int record, const char *text, const char *end);

#endif
