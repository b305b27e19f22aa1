#!/usr/bin/env python3
"""Peers whose output stands still must not hold the only connection slot,
and what a connection has on its way when it ends still goes out, against
the plug-in in the test host:

- a peer that sends pings and reads none of the pongs until the server's
  output to it stands still, then closes its side (FIN) and still reads
  nothing: the next client is served soon after the FIN (the server sees it
  while it waits for room, and ends the connection once nothing more can be
  written), well before the bound on output that stands still;
- the same peer without the FIN, alive but reading a byte a second (too
  little to open its receive window): the next client is
  served once the output has stood still for the bound the documents give
  (8 s), not at the system's next zero-window probe (about 14 s);
- a peer that sends pings, closes its side and then reads: every pong, in
  order, then the server's close;
- a client that said hello and stops reading while the host raises talk
  events, then closes its side and reads: the last event raised still
  reaches it (the queue is written out at the end, not only the writer).

Every wait is bounded; the figures are printed.

    stalled_peers.py [CASE...] -- HOST_COMMAND... serve MODULE
"""
import queue
import socket
import sys
import threading
import time

from dead_peers import ADDRESS, connect, frame, handshake
from host_lines import fail, finish_host, kill_host, start_host, wait_for

STUCK_BOUND = 8.0     # the server's bound on output that stands still, in seconds
SERVED_WITHIN = 30.0  # liveness: how long anything may take (Wine included)
STILL_FOR = 2.0       # a message not carried out within this: the server waits for room
# What the cases found wrong; every case runs, and the run fails at the end.
PROBLEMS = []
PING_BATCH = 300      # 39 KB: what one batch leaves unread at the server fits its read buffer
SETTLED = 0.1         # the receive queue unchanged this long after a batch: the batch's pongs are in


def ping_payload(i):
    return (b"%08d" % i) * 15 + b"12345"  # 125 bytes, each ping its own


def ping(i):
    return frame(0x9, ping_payload(i))


def ping_until_still(s, q, seen):
    """Sends batches of pings, each followed by a whisper update, reading
    nothing, until a batch's update is not carried out: the server's output
    to the client is full and the server waits for room to answer, with at
    most a batch of pings unread. Returns when the last update was carried
    out."""
    marker = b'{"type":"whisperUpdate","add":[900],"remove":[900]}'
    sent = 0
    last = time.monotonic()
    end = last + SERVED_WITHIN * 4
    while time.monotonic() < end:
        s.sendall(b"".join(ping(sent + k) for k in range(PING_BATCH)) + frame(0x1, marker))
        sent += PING_BATCH
        try:
            wait_for_quietly(q, "CALL requestClientSetWhisperList", seen, STILL_FOR)
            last = time.monotonic()
        except TimeoutError:
            return last
    fail("the server's output never stood still", seen)


def wait_for_quietly(q, prefix, seen, timeout):
    """As wait_for, but a time-out raises TimeoutError instead of failing."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError()
        try:
            line = q.get(timeout=left)
        except queue.Empty:
            raise TimeoutError()
        if line is None:
            fail("the host ended before " + prefix, seen)
        seen.append(line)
        if line.startswith(prefix):
            return line


def served_after(q, seen, client):
    """Connects the next client (it waits in the backlog) and returns the
    monotonic time its handshake was answered."""
    try:
        nxt = connect(SERVED_WITHIN)
        answered = handshake(nxt)
    except OSError:
        answered = False
    if not answered:
        fail("the next client was not served within %.0f s" % SERVED_WITHIN, seen)
    at = time.monotonic()
    nxt.sendall(frame(0x1, b'{"type":"whisperUpdate","add":[%d]}' % client))
    # The end of a connection that said hello clears the list first.
    while ("%d, 0]" % client) not in wait_for(q, "CALL requestClientSetWhisperList", seen, timeout=SERVED_WITHIN):
        pass
    nxt.close()
    return at


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        b = s.recv(n - len(got))
        if not b:
            return None
        got += b
    return got


def frames_until_closed(s):
    """Every frame the server sends until it ends the connection: (opcode, payload)."""
    out = []
    s.settimeout(SERVED_WITHIN)
    while True:
        head = recv_exact(s, 2)
        if head is None:
            return out
        n = head[1] & 0x7F
        if n == 126:
            n = int.from_bytes(recv_exact(s, 2), "big")
        elif n == 127:
            n = int.from_bytes(recv_exact(s, 8), "big")
        body = recv_exact(s, n) if n else b""
        if body is None:
            return out
        out.append((head[0] & 0x0F, body))


def case_half_closed_behind_pongs(q, seen):
    s = connect(SERVED_WITHIN)
    if not handshake(s):
        fail("handshake failed", seen)
    ping_until_still(s, q, seen)
    s.shutdown(socket.SHUT_WR)
    fin = time.monotonic()
    served = served_after(q, seen, 11) - fin
    print("half-closed peer behind unread pongs: next client served %.2f s after its FIN" % served, flush=True)
    # The goal is within 1 s; the bound here only tells the fault (the
    # connection held until the bound on output that stands still) apart.
    if served > STUCK_BOUND / 2:
        PROBLEMS.append("the half-closed peer held the slot %.1f s after its FIN" % served)
    s.close()


def case_alive_not_reading(q, seen):
    s = connect(SERVED_WITHIN)
    if not handshake(s):
        fail("handshake failed", seen)
    still_since = ping_until_still(s, q, seen)
    # It reads a byte a second: too little to open its receive window.
    stop = []

    def trickle():
        s.settimeout(1.0)
        while not stop:
            try:
                if not s.recv(1):
                    return
            except socket.timeout:
                continue
            except OSError:
                return
            time.sleep(1.0)

    reader = threading.Thread(target=trickle, daemon=True)
    reader.start()
    served = served_after(q, seen, 12) - still_since
    stop.append(1)
    reader.join(5)
    print("peer that reads nothing: next client served %.2f s after the output stood still (bound %.0f s)"
          % (served, STUCK_BOUND), flush=True)
    if served < STUCK_BOUND - 1.5:
        PROBLEMS.append("served before the bound: the peer was not holding the server")
    if served > STUCK_BOUND + 3.0:
        PROBLEMS.append("the peer held the slot %.1f s, not the documented %.0f s" % (served, STUCK_BOUND))
    s.close()


def case_half_closed_reads(q, seen):
    s = connect(SERVED_WITHIN)
    if not handshake(s):
        fail("handshake failed", seen)
    count = 2000
    s.sendall(b"".join(ping(i) for i in range(count)))
    s.shutdown(socket.SHUT_WR)
    got = frames_until_closed(s)
    pongs = [p for op, p in got if op == 0xA]
    expected = [ping_payload(i) for i in range(count)]
    if pongs != expected:
        fail("a half-closed peer that reads got %d of %d pongs (in order: %s)"
             % (len(pongs), count, pongs == expected[:len(pongs)]), seen)
    s.close()
    served_after(q, seen, 13)


def small_buffers_connect():
    """A client whose side of the connection holds little: a small receive
    buffer and a small segment size, which keep the server's send buffer
    small too, so that a few thousand events fill the server's own output."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    s.settimeout(SERVED_WITHIN)
    s.connect(ADDRESS)
    return s


def case_queue_written_at_end(host, q, seen):
    s = small_buffers_connect()
    if not handshake(s):
        fail("handshake failed", seen)
    s.sendall(frame(0x1, b'{"type":"hello","protocol":1}'))
    wait_for(q, "CALL getClientID", seen, timeout=SERVED_WITHIN)  # hello asks for the own ID
    # The client reads nothing: the first events fill the server's output,
    # the last ones wait in its queue.
    events = 4000
    for i in range(events):
        host.stdin.write("event %d %d\n" % (i + 1, i & 1))
    host.stdin.flush()
    wait_for(q, "EVENT %d %d" % (events, (events - 1) & 1), seen, timeout=SERVED_WITHIN * 2)
    s.shutdown(socket.SHUT_WR)
    got = frames_until_closed(s)
    talking = [p for op, p in got if op == 0x1 and p.startswith(b'{"type":"talking"')]
    last = b'"clientId":%d,' % events
    if not talking or last not in talking[-1]:
        PROBLEMS.append("the last event raised did not reach the client at its end (%d events, the last %r)"
                        % (len(talking), talking[-1] if talking else None))
    print("client that stopped reading, then closed its side: %d of %d events reached it" % (len(talking), events),
          flush=True)
    s.close()
    served_after(q, seen, 14)


def main():
    host, q, seen = start_host("stalled_peers.py")
    try:
        wait_for(q, "READY", seen, timeout=120)
        served_after(q, seen, 10)  # the host is up (slow under Wine)
        cases = [("half_closed_reads", lambda: case_half_closed_reads(q, seen)),
                 ("half_closed_behind_pongs", lambda: case_half_closed_behind_pongs(q, seen)),
                 ("queue_written_at_end", lambda: case_queue_written_at_end(host, q, seen)),
                 ("alive_not_reading", lambda: case_alive_not_reading(q, seen))]
        chosen = sys.argv[1:sys.argv.index("--")]
        for name, run in cases:
            if not chosen or name in chosen:
                run()
        finish_host(host, q, seen)
    finally:
        kill_host(host)
    if host.returncode != 0:
        fail("host exited with %d" % host.returncode, seen)
    if PROBLEMS:
        fail("; ".join(PROBLEMS))
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
