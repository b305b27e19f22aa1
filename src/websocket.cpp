// The local WebSocket server's loop and thread: one game client at a time on
// 127.0.0.1, served by one thread of its own. Invariants:
// - Only the server thread writes to the socket; other threads only queue
//   (memory work under ws_out_lock) and never wait on the client.
// - Each run has a generation. A thread that outlived a stop sees its run is
//   over, touches no later run's socket or waker (numbers are reused: the
//   accepted socket is published and taken back under ws_state_lock, the
//   waker under ws_wake_lock, each time checking the run) and keeps its
//   module loaded until it has ended.
// - Who takes a socket or the waker out of its word closes it where waking
//   closes (Windows); elsewhere (POSIX) only the server thread closes what it
//   uses, so no number is closed under its feet.
// - The queue belongs to one connection at a time (ws_out_conn) and is
//   emptied at its end and at stop. Events and states go only to a
//   connection that subscribed (said hello).
// - A queueing thread signals the waker only when the server thread said it
//   sleeps with nothing to write (ws_out_armed), after releasing
//   ws_out_lock: a burst costs one system call, and nobody waits behind it.
// - Every ping gets its pong and a close its reply, in order: the next frame
//   is read only while the pending output has room for a reply
//   (back-pressure on a client that does not read; memory stays bounded).
// - At a connection's end its pending output and what is still queued for
//   it (nothing after a close reply) go out for up to WS_CLOSE_FLUSH_MS,
//   unless stop took the socket or the output stands still (below).
// - Output that the socket takes nothing of for WS_STUCK_MS ends the
//   connection, timed by the server thread; once the peer has closed its
//   side (seen also while the reader waits for room), WS_PEER_CLOSED_STUCK_MS.
#include "websocket.h"

#include "platform/platform.h"
#include "websocket_frame.h"
#include "websocket_handshake.h"
#include "websocket_queue.h"
#include "websocket_sha1.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>

constexpr int WS_STOP_WAIT_MS = 3000;
constexpr int WS_ACCEPT_RETRY_MS = 10;
// Connections whose peer cannot be alive. A handshake must be done within
// WS_HANDSHAKE_MS of the accept: a real client sends its request at once and
// needs a few milliseconds, so a connection that has not sent a whole
// request by then (a peer that is gone, or one that holds the server without
// talking) is ended and the next one accepted. After the handshake a client
// may stay silent as long as it likes; keep-alive probes its side of the
// connection after WS_KEEPALIVE_IDLE_S seconds without traffic, and a peer
// that no longer exists answers with a reset (or not at all, and the
// connection ends after WS_KEEPALIVE_COUNT probes WS_KEEPALIVE_INTERVAL_S
// apart).
constexpr int WS_HANDSHAKE_MS = 3000;
constexpr int WS_KEEPALIVE_IDLE_S = 5;
constexpr int WS_KEEPALIVE_INTERVAL_S = 1;
constexpr int WS_KEEPALIVE_COUNT = 3;
// Sent data that the peer has not acknowledged ends the connection after
// the keep-alive's figure: keep-alive sends no probe while output waits, so
// a peer that is gone with a talking event on its way would otherwise hold
// the server for the system's retransmission limit (about 15 minutes).
constexpr int WS_UNACKED_MS = (WS_KEEPALIVE_IDLE_S + WS_KEEPALIVE_INTERVAL_S * WS_KEEPALIVE_COUNT) * 1000;
// How long the output written before a connection's end may take to go out.
constexpr int WS_CLOSE_FLUSH_MS = 3000;
// A reader held by back-pressure tries its pending output again this often,
// also without a sign from the socket (a platform whose wait for writing
// alone misses a reset connection).
constexpr int WS_STALL_RETRY_MS = 1000;
// Output that the socket has taken nothing of for WS_STUCK_MS (a peer that
// keeps its receive window shut: alive, but not reading) ends the
// connection, timed by the server thread itself: the system's own bound
// (WS_UNACKED_MS) reaches such a peer only at a zero-window probe, which
// the system backs off (Linux has ended such connections after 13.8 to
// 14.4 s), and Wine does not take it at all. A peer that has closed its
// side does not read any more as a rule: its output may stand still
// WS_PEER_CLOSED_STUCK_MS from its close before the connection ends.
constexpr int WS_STUCK_MS = WS_UNACKED_MS;
constexpr int WS_PEER_CLOSED_STUCK_MS = 500;

static std::atomic<bool> ws_running{false};
static std::atomic<plat_socket> ws_listen_sock{PLAT_INVALID_SOCKET};
static std::atomic<plat_socket> ws_client_sock{PLAT_INVALID_SOCKET};
static std::atomic<ws_message_cb> ws_callback{nullptr};
static std::atomic<ws_connection_end_cb> ws_connection_end{nullptr};
static std::atomic<ws_log_cb> ws_log{nullptr};
static plat_thread ws_thread = 0;              // start and stop only, on the host's thread
static std::atomic<unsigned> ws_generation{0}; // the current run; bumped by each start
static plat_mutex ws_state_lock;               // stop and the thread's publish and take of ws_client_sock

// The output queue, all under ws_out_lock but for the hints ws_out_ready and
// ws_out_subscribed_hint.
static plat_mutex ws_out_lock;
static ws_outq ws_out;                                  // what the connection has queued
static unsigned ws_out_conn;                            // the connection served; 0 none
static unsigned ws_out_conn_count;                      // connections numbered so far
static uintptr_t ws_out_thread;                         // the server thread that serves ws_out_conn
static bool ws_out_subscribed;                          // the connection asked for events and states
static bool ws_out_armed;                               // the server thread sleeps and wants a signal
static bool ws_out_wake_owed;                           // a queueing call is to signal after unlocking
static std::atomic<bool> ws_out_ready{false};           // something is queued (a hint for the thread)
static std::atomic<bool> ws_out_subscribed_hint{false}; // ws_out_subscribed, for readers without the lock

// The current run's waker, for signals, under ws_wake_lock only.
static plat_mutex ws_wake_lock;
static plat_waker ws_wake_waker = PLAT_WAKER_NONE;
static unsigned ws_wake_gen; // the run ws_wake_waker belongs to

static bool ws_is_current(unsigned gen) { return ws_running.load() && ws_generation.load() == gen; }

// Waits until more of the request can be received, at most until the
// handshake's deadline. 0, or -1 when the time is up, the wait failed or
// stop took the socket.
static int ws_wait_request(plat_socket s, const plat_waker *waker, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - plat_now_ms();
        if (left <= 0) return -1;
        const int got = plat_wait(s, PLAT_READABLE, waker, static_cast<int>(left));
        if (got <= 0) return -1;
        if (got & PLAT_WOKEN) plat_waker_drain(waker);
        if (ws_client_sock.load() != s) return -1;
        if (got & PLAT_READABLE) return 0;
    }
}

// Tells the log callback, if there is one, that a request was refused; not
// from a run that is over (its host may be gone).
static void ws_log_refusal(const ws_request *req, unsigned gen) {
    const ws_log_cb log = ws_log.load();
    if (!log || !ws_is_current(gen)) return;
    char line[WS_LOG_LINE_MAX + 1];
    ws_describe_refusal(req, line, static_cast<int>(sizeof line));
    log(line);
}

// Reads the upgrade request until the blank line that ends its headers (the
// request may arrive in pieces) and answers it. The socket is still
// blocking, so the answer goes out whole; each receive waits for bytes
// first, so none waits beyond `deadline`. On success the bytes that
// followed the blank line are left at request + *header_len, *got in all:
// the start of the first frame. A request without a usable key, or whose
// headers do not end within WS_REQUEST_MAX bytes or before `deadline`, gets
// no answer; one from a page of another origin gets the 403 and nothing of
// it is read further. 0 or -1.
static int ws_handshake(plat_socket s, char *request, int *header_len, int *got_out, const plat_waker *waker,
                        int64_t deadline, unsigned gen) {
    int got = 0;
    ws_request req = ws_read_request(request, got);
    while (req.status == ws_request_status::incomplete) {
        if (ws_wait_request(s, waker, deadline) != 0) return -1;
        int n = plat_recv(s, request + got, WS_REQUEST_MAX - got);
        if (n <= 0) return -1;
        got += n;
        req = ws_read_request(request, got);
    }
    if (req.status == ws_request_status::refused) {
        (void)plat_send(s, WS_FORBIDDEN_RESPONSE, static_cast<int>(sizeof WS_FORBIDDEN_RESPONSE) - 1);
        ws_log_refusal(&req, gen);
        return -1;
    }
    if (req.status != ws_request_status::upgrade) return -1;

    char accept_value[WS_ACCEPT_CHARS + 1];
    if (ws_accept_value(req.key, accept_value) != 0) return -1;
    char response[sizeof WS_UPGRADE_RESPONSE_FORMAT + WS_ACCEPT_CHARS];
    int len = snprintf(response, sizeof response, WS_UPGRADE_RESPONSE_FORMAT, accept_value);
    (void)plat_send(s, response, len); // a short send does not end the handshake
    *header_len = req.used;
    *got_out = got;
    return 0;
}

// Makes the queue the connection's: empty, nothing dropped, no state, not
// subscribed. Under ws_out_lock.
static void ws_out_reset(unsigned conn) {
    ws_out_conn = conn;
    ws_outq_reset(&ws_out);
    ws_out_subscribed = false;
    ws_out_subscribed_hint.store(false);
    ws_out_armed = false;
    ws_out_wake_owed = false;
    ws_out_ready.store(false);
}

// Something was queued: the server thread is to be told when it sleeps, by
// the queueing call once it has released ws_out_lock (ws_out_queueing). Under
// ws_out_lock.
static void ws_out_queued(void) {
    ws_out_ready.store(true);
    if (ws_out_armed) {
        ws_out_armed = false;
        ws_out_wake_owed = true;
    }
}

// Signals the current run's waker. Not under ws_out_lock.
static void ws_wake_signal(void) {
    plat_scoped_lock wake(&ws_wake_lock);
    if (ws_wake_waker.handle != PLAT_WAKER_NONE_HANDLE) plat_waker_signal(&ws_wake_waker);
}

// ws_out_lock held while a call queues. At the end it is released first,
// then the server thread is signalled when the queueing found it asleep
// with nothing to write.
class ws_out_queueing {
  public:
    ws_out_queueing() = default;
    ~ws_out_queueing() {
        const bool wake = ws_out_wake_owed;
        ws_out_wake_owed = false;
        lock_.unlock();
        if (wake) ws_wake_signal();
    }
    ws_out_queueing(const ws_out_queueing &) = delete;
    ws_out_queueing &operator=(const ws_out_queueing &) = delete;

  private:
    plat_scoped_lock lock_{&ws_out_lock};
};

// The pending output: whole frames taken from the queue and the control
// frames of the reader, written from `start` as the socket takes them.
// Frames are taken from the queue only while WS_WRITE_RESERVE bytes stay
// free behind them, so a pong or a close always finds room.
constexpr int WS_WRITE_RESERVE = 512;
constexpr int WS_WRITE_BUFFER = WS_TEXT_HEADER_MAX + WS_SEND_MAX + WS_WRITE_RESERVE;

struct ws_writer {
    unsigned char buf[WS_WRITE_BUFFER];
    int start, end;
    int64_t moved_ms; // when the pending output last moved, or last came after none
};

// Bytes are about to be added: output that came after none starts its clock.
static void ws_writer_adding(ws_writer *w) {
    if (w->start == w->end) w->moved_ms = plat_now_ms();
}

// Room at the end of the pending output, moving what is left to the front
// when that makes more.
static int ws_writer_room(ws_writer *w) {
    if (w->start > 0 && w->start == w->end) w->start = w->end = 0;
    if (w->start > 0 && WS_WRITE_BUFFER - w->end < WS_TEXT_HEADER_MAX + WS_SEND_MAX) {
        memmove(w->buf, w->buf + w->start, static_cast<size_t>(w->end - w->start));
        w->end -= w->start;
        w->start = 0;
    }
    return WS_WRITE_BUFFER - w->end;
}

// Moves queued frames of connection `conn` into the pending output, in
// order, while they fit.
static void ws_writer_take(ws_writer *w, unsigned conn) {
    ws_writer_adding(w);
    plat_scoped_lock out(&ws_out_lock);
    if (ws_out_conn != conn) return;
    for (;;) {
        const int room = ws_writer_room(w) - WS_WRITE_RESERVE; // first: it may move the output to the front
        const int used = ws_outq_take(&ws_out, w->buf + w->end, room);
        if (used == 0) break;
        w->end += used;
    }
    ws_out_ready.store(ws_outq_pending(&ws_out));
}

// Writes as much pending output as the socket takes now. A failed send
// discards it: the connection is broken, and its next receive ends it.
static void ws_writer_flush(ws_writer *w, plat_socket s) {
    bool moved = false;
    while (w->start < w->end) {
        int n = plat_send(s, w->buf + w->start, w->end - w->start);
        if (n == PLAT_WOULD_BLOCK) break;
        if (n <= 0) {
            w->start = w->end = 0;
            return;
        }
        w->start += n;
        moved = true;
    }
    if (moved) w->moved_ms = plat_now_ms();
    if (w->start == w->end) w->start = w->end = 0;
}

// The frame reader reads ahead: each receive asks for as much as the buffer
// has room for, so a stream of small frames costs one receive for many of
// them instead of three each (header, key, payload). What a peer can see
// stays as it was: frames are taken one after another from the buffer, none
// is looked at before the callback of the one before has returned, every
// frame before a ping has been handled when its pong goes out, the bytes
// that came with the request are the start of the first frame, and once stop
// has taken the socket no further frame is taken. A message in one frame is
// delivered in place, unmasked in the buffer; the byte after it, which may
// already be the start of the next frame, is kept aside while it holds the
// NUL. A message in fragments is delivered from the assembly's text.
//
// The buffer holds the request first (at most WS_REQUEST_MAX bytes), then
// the frames: room for the longest frame (a 14-byte header and
// WS_MAX_PAYLOAD bytes) and the NUL after it.
//
// The socket is non-blocking from the end of the handshake on: where the
// reader needs more bytes it writes what output it has and waits for
// whichever comes first, bytes to read, room to write or the waker.
constexpr int WS_READ_BUFFER = WS_HEADER_MAX + WS_MAX_PAYLOAD + 1;
constexpr int WS_READ_LOW = 4096; // below this much room at the end, what is left moves to the front first

struct ws_reader {
    plat_socket sock;
    unsigned char *buf; // WS_READ_BUFFER bytes
    int start, end;     // the bytes received and not yet taken
    unsigned conn;      // the connection's number in the output queue
    ws_writer *out;
    const plat_waker *waker;
    bool drained;      // the last receive left the socket empty: wait before the next
    bool peer_closed;  // a receive found the peer's side closed: no more bytes come
    int64_t closed_ms; // when it was found
    bool stuck;        // the output stood still for its bound: nothing more goes out
    bool close_sent;   // the close reply is in the output: nothing may follow it
};

static void ws_peer_closed(ws_reader *r) {
    r->peer_closed = true;
    r->closed_ms = plat_now_ms();
}

// Milliseconds left before pending output that stands still ends the
// connection (WS_STUCK_MS, or WS_PEER_CLOSED_STUCK_MS once the peer has
// closed its side, counted from the later of that and the output's last
// move); -1 when nothing is pending. At 0 the connection is
// stuck.
static int ws_stuck_left(ws_reader *r) {
    const ws_writer *w = r->out;
    if (w->start == w->end) return -1;
    int64_t since = w->moved_ms;
    if (r->peer_closed && r->closed_ms > since) since = r->closed_ms;
    const int bound = r->peer_closed ? WS_PEER_CLOSED_STUCK_MS : WS_STUCK_MS;
    const int64_t left = since + bound - plat_now_ms();
    if (left > 0) return static_cast<int>(left);
    r->stuck = true;
    return 0;
}

// A wait's time-out: at most `limit` (-1: none), and no later than the
// stuck bound.
static int ws_wait_limit(int stuck_left, int limit) {
    if (stuck_left < 0) return limit;
    return limit < 0 || stuck_left < limit ? stuck_left : limit;
}

// Takes queued output and writes it, then sleeps until the socket or the
// waker has something. -1 when the wait failed.
static int ws_wait(ws_reader *r) {
    if (ws_out_ready.load()) ws_writer_take(r->out, r->conn);
    ws_writer_flush(r->out, r->sock);
    const bool pending = r->out->start < r->out->end;
    if (!pending) {
        // Asleep with nothing to write: a thread that queues must signal.
        plat_scoped_lock out(&ws_out_lock);
        const bool queued = ws_out_conn == r->conn && ws_outq_pending(&ws_out);
        if (!queued && ws_out_conn == r->conn) ws_out_armed = true;
        out.unlock();
        if (queued) return 0;
    }
    const int left = ws_stuck_left(r);
    if (left == 0) return -1;
    const int got =
        plat_wait(r->sock, PLAT_READABLE | (pending ? PLAT_WRITABLE : 0), r->waker, ws_wait_limit(left, -1));
    if (!pending) {
        plat_scoped_lock out(&ws_out_lock);
        ws_out_armed = false;
    }
    if (got < 0) return -1;
    if (got & PLAT_WOKEN) plat_waker_drain(r->waker);
    return 0;
}

// Makes at least n bytes (n + 1 <= WS_READ_BUFFER) available at buf + start,
// with room for one more byte after them. 0, or -1 when the peer closed, a
// receive failed or stop took the socket.
static int ws_fill(ws_reader *r, int n) {
    // The replies to the frames taken so far go out before more is read.
    if (ws_client_sock.load() != r->sock) return -1;
    if (ws_out_ready.load()) ws_writer_take(r->out, r->conn);
    ws_writer_flush(r->out, r->sock);
    if (r->end - r->start >= n) return 0;
    if (r->start > 0 && (r->start + n + 1 > WS_READ_BUFFER || WS_READ_BUFFER - 1 - r->end < WS_READ_LOW)) {
        memmove(r->buf, r->buf + r->start, static_cast<size_t>(r->end - r->start));
        r->end -= r->start;
        r->start = 0;
    }
    while (r->end - r->start < n) {
        if (ws_client_sock.load() != r->sock || r->peer_closed) return -1;
        if (r->drained && ws_wait(r) != 0) return -1;
        const int room = WS_READ_BUFFER - 1 - r->end;
        int got = plat_recv(r->sock, r->buf + r->end, room);
        if (got == PLAT_WOULD_BLOCK) {
            r->drained = true;
            continue;
        }
        if (got == 0) ws_peer_closed(r);
        if (got <= 0) return -1;
        r->drained = got < room; // a short read took all there was
        r->end += got;
    }
    return 0;
}

// The longest pong or close reply: a 2-byte header and its payload.
constexpr int WS_CONTROL_FRAME_MAX = 2 + WS_CONTROL_PAYLOAD_MAX;
static_assert(WS_CONTROL_FRAME_MAX <= WS_WRITE_RESERVE, "queued frames always leave room for a reply");

// While the reader waits for room, what the peer sends is still received
// into the buffer as far as it has room (no frame is taken from it), so that
// a peer that closes its side is seen. 0, or -1 when the receive failed.
static int ws_receive_ahead(ws_reader *r) {
    if (r->start > 0) {
        memmove(r->buf, r->buf + r->start, static_cast<size_t>(r->end - r->start));
        r->end -= r->start;
        r->start = 0;
    }
    const int room = WS_READ_BUFFER - 1 - r->end;
    if (room <= 0) return 0;
    const int got = plat_recv(r->sock, r->buf + r->end, room);
    if (got == PLAT_WOULD_BLOCK) return 0;
    if (got == 0) {
        ws_peer_closed(r);
        return 0;
    }
    if (got < 0) return -1;
    r->drained = got < room;
    r->end += got;
    return 0;
}

// Read-side back-pressure: returns once the pending output has room for the
// longest reply, writing and sleeping (taking no frame) until it has. -1
// when stop took the socket, the wait or a receive failed, or the output
// stood still for its bound (ws_stuck_left).
static int ws_await_reply_room(ws_reader *r) {
    ws_writer *w = r->out;
    for (;;) {
        if (ws_writer_room(w) >= WS_CONTROL_FRAME_MAX) return 0;
        if (ws_client_sock.load() != r->sock) return -1;
        ws_writer_flush(w, r->sock); // a failed send empties it: the next receive ends the connection
        if (ws_writer_room(w) >= WS_CONTROL_FRAME_MAX) return 0;
        const int left = ws_stuck_left(r);
        if (left == 0) return -1;
        // Bytes to receive are waited for while there is room for them and
        // the peer has not closed its side.
        const int want =
            PLAT_WRITABLE | (!r->peer_closed && (r->start > 0 || r->end < WS_READ_BUFFER - 1) ? PLAT_READABLE : 0);
        const int got = plat_wait(r->sock, want, r->waker, ws_wait_limit(left, WS_STALL_RETRY_MS));
        if (got < 0) return -1;
        if (got & PLAT_WOKEN) plat_waker_drain(r->waker);
        if ((got & PLAT_READABLE) && ws_receive_ahead(r) != 0) return -1;
    }
}

// At the connection's end: the pending output and what is still queued
// (but nothing after a close reply) go out as far as the client takes them
// within WS_CLOSE_FLUSH_MS, unless stop has taken the socket or the output
// stands still for its bound (at once when that is what ended the
// connection; WS_PEER_CLOSED_STUCK_MS once the peer has closed its side).
// The run is checked with the socket: where stop's wake closes the socket,
// the next run may hold a socket of the same number.
static void ws_flush_before_close(ws_reader *r, unsigned gen) {
    ws_writer *w = r->out;
    const int64_t deadline = plat_now_ms() + WS_CLOSE_FLUSH_MS;
    for (;;) {
        if (!ws_is_current(gen) || ws_client_sock.load() != r->sock || r->stuck) return;
        if (!r->close_sent && ws_out_ready.load()) ws_writer_take(w, r->conn);
        ws_writer_flush(w, r->sock);
        if (w->start == w->end && (r->close_sent || !ws_out_ready.load())) return;
        const int64_t left = deadline - plat_now_ms();
        if (left <= 0) return;
        const int stuck = ws_stuck_left(r);
        if (stuck == 0) return;
        const int got = plat_wait(r->sock, PLAT_WRITABLE, r->waker, ws_wait_limit(stuck, static_cast<int>(left)));
        if (got < 0) return;
        if (got & PLAT_WOKEN) plat_waker_drain(r->waker);
    }
}

// One control frame of at most 125 payload bytes, behind the pending output
// (frames are never cut into). Whatever was queued before goes first, as far
// as it fits: a client that reads up to a pong has then seen it. The reader
// made room for it before it took the frame (ws_await_reply_room), and
// taking queued frames leaves that room free. It is written with the replies
// to the frames that follow it in the buffer, before the next receive or
// message callback (one send for a run of pings).
static void ws_send_control(ws_reader *r, unsigned char opcode, const unsigned char *payload, int len) {
    ws_writer *w = r->out;
    ws_writer_take(w, r->conn);
    if (ws_writer_room(w) < 2 + len) return; // not reached: the room was made first
    ws_writer_adding(w);
    w->buf[w->end] = static_cast<unsigned char>(WS_FIN_BIT | opcode);
    w->buf[w->end + 1] = static_cast<unsigned char>(len);
    if (len > 0) memcpy(w->buf + w->end + 2, payload, static_cast<size_t>(len));
    w->end += 2 + len;
}

// Reads frames until the connection is to end: receive, read the frame,
// act on it. Closes nothing itself. `text` is room for a message in
// fragments.
static void ws_read_frames(ws_reader *rp, unsigned char *text, unsigned gen) {
    ws_reader &r = *rp;
    const plat_socket s = r.sock;
    ws_assembly assembly = {text, 0, WS_ASSEMBLY_IDLE};
    for (;;) {
        // Once stop has taken the socket (or the run is over: the number may
        // be the next run's), the next frame is not read; nor is it while its
        // reply could not be written.
        if (!ws_is_current(gen) || ws_client_sock.load() != s) return;
        if (ws_await_reply_room(&r) != 0) return;
        ws_step st = ws_read_frame(r.buf + r.start, r.end - r.start, &assembly);
        while (st.status == WS_STEP_NEED_MORE) {
            if (ws_fill(&r, r.end - r.start + st.need) != 0) return;
            st = ws_read_frame(r.buf + r.start, r.end - r.start, &assembly);
        }
        if (st.status == WS_STEP_ERROR) return; // the payload is not read
        r.start += st.used;                     // the frame is taken

        const ws_action &a = st.action;
        switch (a.kind) {
        case WS_ACT_PONG: ws_send_control(&r, WS_OP_PONG, a.data, a.length); break;
        case WS_ACT_CLOSE:
            ws_send_control(&r, WS_OP_CLOSE, a.data, a.length);
            r.close_sent = true;
            return;
        case WS_ACT_MESSAGE: {
            ws_message_cb cb = ws_callback.load();
            ws_writer_flush(r.out, s); // earlier replies first
            if (cb) {
                const unsigned char after = a.data[a.length]; // kept aside while it holds the NUL
                a.data[a.length] = 0;
                cb(reinterpret_cast<const char *>(a.data), a.length, r.conn);
                a.data[a.length] = after;
            }
            break;
        }
        case WS_ACT_NONE: break;
        }
        if (!ws_is_current(gen)) return;
    }
}

// The accepted socket: the server thread's from its accept on, closed once
// when this is, unless given up because stop's wake has closed it.
class ws_accepted_socket {
  public:
    explicit ws_accepted_socket(plat_socket s) : s_(s) {}
    ~ws_accepted_socket() { close(); }
    plat_socket get() const { return s_; }
    void close() {
        if (s_ != PLAT_INVALID_SOCKET) plat_close(s_);
        s_ = PLAT_INVALID_SOCKET;
    }
    void release() { s_ = PLAT_INVALID_SOCKET; }
    ws_accepted_socket(const ws_accepted_socket &) = delete;
    ws_accepted_socket &operator=(const ws_accepted_socket &) = delete;

  private:
    plat_socket s_;
};

// Ends the connection: takes the socket out of its word unless stop has
// already taken it, and never touches a socket of a later run, even one
// under the same number. The socket is closed here unless stop's wake has
// closed it. What the connection had queued is discarded.
static void ws_close_client(ws_accepted_socket *socket, unsigned gen, unsigned conn) {
    if (conn != 0) {
        plat_scoped_lock out(&ws_out_lock);
        if (ws_out_conn == conn) ws_out_reset(0);
    }
    const ws_connection_end_cb ended = ws_connection_end.load();
    if (conn != 0 && ended) ended(conn, ws_is_current(gen) ? 1 : 0);
    plat_scoped_lock state(&ws_state_lock);
    plat_socket expected = socket->get();
    const bool mine =
        ws_generation.load() == gen && ws_client_sock.compare_exchange_strong(expected, PLAT_INVALID_SOCKET);
    state.unlock();
    if (mine || !PLAT_WAKE_CLOSES)
        socket->close();
    else
        socket->release(); // stop's wake closed it
}

// Gives the output queue to a connection that has finished its handshake,
// while this run is current: its number, or 0.
static unsigned ws_out_open(unsigned gen) {
    plat_scoped_lock out(&ws_out_lock);
    if (!ws_is_current(gen)) return 0;
    unsigned conn = ++ws_out_conn_count;
    if (conn == 0) conn = ++ws_out_conn_count; // 0 stays "none"
    ws_out_reset(conn);
    ws_out_thread = plat_thread_self();
    return conn;
}

// What a server thread is given: its run's generation, listening socket and
// waker.
struct ws_run {
    unsigned gen;
    plat_socket listen;
    plat_waker waker;
    ws_thread_end_cb ended;
    void *context;
};

// What the next run's thread calls as it ends; start and stop only.
static ws_thread_end_cb ws_next_ended = nullptr;
static void *ws_next_context = nullptr;

void ws_server_on_thread_end(ws_thread_end_cb ended, void *context) {
    ws_next_ended = ended;
    ws_next_context = context;
}

// A run on the heap, from start until its thread has copied it.
struct ws_run_free {
    void operator()(ws_run *run) const { free(run); }
};
using ws_run_owned = std::unique_ptr<ws_run, ws_run_free>;

// A copy of `run` on the heap, or none when memory is short (malloc, as
// nothing here may throw).
static ws_run_owned ws_run_copy(const ws_run &run) {
    void *room = malloc(sizeof(ws_run));
    return ws_run_owned(room != nullptr ? new (room) ws_run(run) : nullptr);
}

static PLAT_THREAD_FUNC(ws_thread_func) {
    ws_run run = *ws_run_owned(static_cast<ws_run *>(arg)); // freed at once
    const unsigned gen = run.gen;
    // This thread's buffers for its whole run: the request, then the frames;
    // a message in fragments; the pending output.
    unsigned char in[WS_READ_BUFFER];
    unsigned char text[WS_MAX_PAYLOAD + 1];
    ws_writer out;

    while (ws_is_current(gen)) {
        ws_accepted_socket socket(plat_accept(run.listen));
        const plat_socket s = socket.get();
        if (s == PLAT_INVALID_SOCKET) {
            // A lasting failure must not spin a core of the voice client.
            if (ws_is_current(gen)) plat_sleep_ms(WS_ACCEPT_RETRY_MS);
            continue;
        }
        // Published only while this run is current; a stop that came first
        // never saw the socket, so it is closed here.
        plat_scoped_lock state(&ws_state_lock);
        const bool current = ws_is_current(gen);
        if (current) ws_client_sock.store(s);
        state.unlock();
        if (!current) break;
        const int64_t deadline = plat_now_ms() + WS_HANDSHAKE_MS;
        // Without keep-alive or the bound the connection is still served.
        (void)plat_set_keepalive(s, WS_KEEPALIVE_IDLE_S, WS_KEEPALIVE_INTERVAL_S, WS_KEEPALIVE_COUNT);
        (void)plat_set_unacked_timeout(s, WS_UNACKED_MS);
        int header_len = 0, got = 0;
        unsigned conn = 0;
        if (ws_handshake(s, reinterpret_cast<char *>(in), &header_len, &got, &run.waker, deadline, gen) == 0 &&
            plat_set_nonblocking(s) == 0 && (conn = ws_out_open(gen)) != 0) {
            out.start = out.end = 0;
            out.moved_ms = plat_now_ms();
            ws_reader r = {s, in, header_len, got, conn, &out, &run.waker, false, false, 0, false, false};
            ws_read_frames(&r, text, gen);
            ws_flush_before_close(&r, gen);
        }
        ws_close_client(&socket, gen, conn);
    }
    // The waker: taken out of its word unless stop took it. The run is
    // compared, not the handle: a later run's waker may have the same number.
    plat_scoped_lock wake(&ws_wake_lock);
    const bool mine = ws_wake_gen == gen && ws_wake_waker.handle != PLAT_WAKER_NONE_HANDLE;
    if (mine) ws_wake_waker.handle = PLAT_WAKER_NONE_HANDLE;
    wake.unlock();
    if (mine || !PLAT_WAKE_CLOSES) plat_waker_close(&run.waker);
    if (!PLAT_WAKE_CLOSES) plat_close(run.listen);
    if (run.ended) run.ended(run.context);
    PLAT_THREAD_RETURN(0);
}

// Undoes a start that failed once its listening socket was made: start's -1.
static int ws_start_failed(plat_socket s, plat_waker *waker) {
    ws_listen_sock.store(PLAT_INVALID_SOCKET);
    {
        plat_scoped_lock wake(&ws_wake_lock);
        ws_wake_waker.handle = PLAT_WAKER_NONE_HANDLE;
    }
    plat_waker_close(waker);
    plat_close(s);
    plat_net_cleanup();
    return -1;
}

int ws_server_start(int port, const ws_callbacks &callbacks) {
    if (ws_running.load()) return -1;
    if (plat_net_startup() != 0) return -1;
    ws_callback.store(callbacks.message);
    ws_connection_end.store(callbacks.connection_end);
    ws_log.store(callbacks.log);
    plat_socket s = plat_tcp_socket();
    if (s == PLAT_INVALID_SOCKET) {
        plat_net_cleanup();
        return -1;
    }
    ws_listen_sock.store(s);
    plat_set_reuseaddr(s);
    plat_waker waker = PLAT_WAKER_NONE;
    if (plat_bind_loopback(s, port) != 0 || plat_listen(s, 1) != 0 || plat_waker_open(&waker) != 0)
        return ws_start_failed(s, &waker);
    ws_run_owned run = ws_run_copy(ws_run{0, s, waker, ws_next_ended, ws_next_context});
    if (run == nullptr) return ws_start_failed(s, &waker);
    const unsigned gen = ws_generation.fetch_add(1) + 1;
    run->gen = gen;
    {
        plat_scoped_lock wake(&ws_wake_lock);
        ws_wake_waker = waker;
        ws_wake_gen = gen;
    }
    ws_running.store(true);
    if (plat_thread_start(ws_thread_func, run.get(), &ws_thread) != 0) {
        ws_running.store(false);
        return ws_start_failed(s, &waker);
    }
    (void)run.release(); // the thread's now
    return 0;
}

int ws_server_stop(void) {
    if (!ws_running.load()) return 0;
    plat_scoped_lock state(&ws_state_lock);
    ws_running.store(false);
    plat_socket c = ws_client_sock.exchange(PLAT_INVALID_SOCKET);
    plat_socket l = ws_listen_sock.exchange(PLAT_INVALID_SOCKET);
    state.unlock();
    // Everything queued is discarded; the thread is woken through its waker
    // too, which is what wakes a select on Windows.
    {
        plat_scoped_lock out(&ws_out_lock);
        ws_out_reset(0);
    }
    plat_scoped_lock wake(&ws_wake_lock);
    plat_waker waker = ws_wake_waker;
    if (waker.handle != PLAT_WAKER_NONE_HANDLE) plat_waker_signal(&waker);
    ws_wake_waker.handle = PLAT_WAKER_NONE_HANDLE;
    wake.unlock();
    if (PLAT_WAKE_CLOSES) plat_waker_close(&waker);
    plat_wake(c);
    plat_wake(l);
    int still_running = plat_thread_wait(ws_thread, WS_STOP_WAIT_MS);
    plat_thread_close(ws_thread, still_running);
    ws_thread = 0;
    return plat_net_cleanup();
}

bool ws_server_is_connected(void) { return ws_client_sock.load() != PLAT_INVALID_SOCKET; }

// Takes `text` as the connection's state and queues it. Under ws_out_lock,
// with a subscribed connection.
static void ws_out_set_state(const char *text, int length) {
    ws_outq_set_state(&ws_out, text, length);
    ws_out_queued();
}

static bool ws_state_ok(const char *text, int length) {
    return text != nullptr && length >= 2 && length <= WS_OUT_TEXT_MAX && text[length - 1] == '}';
}

int ws_server_subscribe(const char *state, int length) {
    if (!ws_state_ok(state, length)) return -1;
    ws_out_queueing queueing;
    int result = -1;
    if (ws_out_conn != 0 && ws_out_thread == plat_thread_self()) {
        ws_out_subscribed = true;
        ws_out_subscribed_hint.store(true);
        ws_out_set_state(state, length);
        result = 0;
    }
    return result;
}

int ws_server_is_subscribed(void) { return ws_out_subscribed_hint.load() ? 1 : 0; }

int ws_server_post_event(const char *text, int length) {
    if (length < 1 || length > WS_OUT_TEXT_MAX || !text) return -1;
    if (!ws_out_subscribed_hint.load()) return -1; // nobody asked: not even the lock
    ws_out_queueing queueing;
    int result = -1;
    if (ws_out_conn != 0 && ws_out_subscribed) {
        result = ws_outq_push(&ws_out, ws_out_kind::event, text, length);
        if (result == 0) ws_out_queued();
    }
    return result;
}

int ws_server_post_state(const char *text, int length) {
    if (!ws_state_ok(text, length)) return -1;
    ws_out_queueing queueing;
    int result = -1;
    if (ws_out_conn != 0 && ws_out_subscribed) {
        // The same state again tells the client nothing.
        if (ws_outq_post_state(&ws_out, text, length)) ws_out_queued();
        result = 0;
    }
    return result;
}
