// A platform layer for the WebSocket fuzz targets: the real server code
// (src/websocket.cpp) and its real server thread run against it, but its
// sockets are byte streams held in memory. plat_recv serves a connection's
// bytes in the chunk sizes the fuzz input chose, so every way TCP may cut a
// request or a frame is reached; plat_send records what the server writes.
// Once the server has made the connection non-blocking, a chunk of 255 makes
// that receive find nothing to read (PLAT_WOULD_BLOCK), and with
// fake_set_send_limits on, each send takes only the next chunk's number of
// bytes (255: none, PLAT_WOULD_BLOCK), as a peer that reads slowly.
#ifndef QEM_FUZZ_FAKE_PLATFORM_H
#define QEM_FUZZ_FAKE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct FakeResult {
    std::string sent;  // every byte the server sent on the connection
    int closes = 0;    // plat_close calls on the connection's socket
    bool used_after_close = false; // recv or send on it after its close
};

// The server must have been started (it blocks in plat_accept). Hands it one
// connection carrying `stream`, cut by `chunks` (cycled; 0 or an empty list
// means "as much as was asked for"), and waits until the server thread has
// closed the connection and come back to plat_accept. Aborts the process
// (a fuzz finding) when it does not come back within `timeout_ms`.
// Sends limited by the chunk plan (off by default).
void fake_set_send_limits(bool on);

FakeResult fake_serve(const uint8_t *stream, size_t size, const std::vector<uint8_t> &chunks,
                      int timeout_ms);

#endif
