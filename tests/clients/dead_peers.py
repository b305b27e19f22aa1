#!/usr/bin/env python3
"""Connections whose peer cannot be alive must not lock the game out, and a
live client must stay served, against the plug-in in the test host:

- a reset storm: several processes connect and reset at once (SO_LINGER 0),
  thousands of times; afterwards a new client is served;
- a client that connects and sends nothing: the server ends it once the
  handshake's bound has passed, and the next client is served;
- peers that vanish without a word, before and after the handshake (closed
  in TCP repair mode, which sends neither FIN nor reset, as when a peer's
  side of the connection is lost): the next client is served, through the
  handshake's bound and through keep-alive; skipped where the process may
  not use repair mode;
- a live client idle after its handshake for longer than the handshake's
  bound and the keep-alive's idle time, and a request sent slowly in
  pieces within the bound: both are served.

Every wait is bounded; "served" means a handshake answered and a message
carried out (a whisper list set at the host).

    dead_peers.py [--storm PROCESSES CONNECTIONS] -- HOST_COMMAND... serve MODULE
"""
import base64
import hashlib
import os
import socket
import struct
import subprocess
import sys
import time

from host_lines import fail, finish_host, kill_host, start_host, wait_for

ADDRESS = ("127.0.0.1", 17814)
HANDSHAKE_BOUND = 3.0  # the server's bound on a handshake, in seconds
KEEPALIVE_IDLE = 5.0   # the server's keep-alive idle time before its first probe
SERVED_WITHIN = 30.0   # how long a new client may wait after a dead one (liveness, Wine included)
TCP_REPAIR = 19        # Linux
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
REQUEST = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:17814\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % KEY).encode()
ACCEPT = base64.b64encode(hashlib.sha1((KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())


def frame(opcode, payload):
    mask = b"\x01\x02\x03\x04"
    assert len(payload) <= 125
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body


def storm_worker(connections, seconds):
    """Connects and resets, `connections` times or for `seconds`; prints how
    many connections it made."""
    end = time.monotonic() + seconds
    made = 0
    for _ in range(connections):
        if time.monotonic() > end:
            break
        made += 1
        s = socket.socket()
        s.settimeout(0.5)
        try:
            s.connect(ADDRESS)
        except OSError:
            pass
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    print(made)


def connect(timeout):
    s = socket.create_connection(ADDRESS, timeout=timeout)
    s.settimeout(timeout)
    return s


def handshake_answer(s):
    """Reads the answer to a request already sent: True for the 101."""
    got = b""
    while not got.endswith(b"\r\n\r\n") and len(got) < 600:
        b = s.recv(1)
        if not b:
            return False
        got += b
    return (b"Sec-WebSocket-Accept: " + ACCEPT + b"\r\n") in got


def handshake(s):
    s.sendall(REQUEST)
    return handshake_answer(s)


def whisper(s, q, seen, client):
    """Sends a whisper update for `client` and waits for its host call."""
    s.sendall(frame(0x1, b'{"type":"whisperUpdate","add":[%d]}' % client))
    line = wait_for(q, "CALL requestClientSetWhisperList", seen, timeout=SERVED_WITHIN)
    if ("%d, 0]" % client) not in line:
        fail("whisper list without client %d: %s" % (client, line), seen)


def serve_new_client(q, seen, client, what):
    """A new client is served: returns the seconds it took."""
    start = time.monotonic()
    end = start + SERVED_WITHIN
    while True:
        try:
            s = connect(max(0.5, end - time.monotonic()))
            if handshake(s):
                break
            s.close()
        except OSError:
            pass
        if time.monotonic() > end:
            fail("no client served within %.0f s after %s" % (SERVED_WITHIN, what), seen)
        time.sleep(0.1)
    whisper(s, q, seen, client)
    s.close()
    return time.monotonic() - start


def closed_by_server(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except OSError:
        return False


def vanish(s):
    """Closes without a word: no FIN, no reset. False where not allowed."""
    try:
        s.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 1)
    except OSError:
        return False
    s.close()
    return True


def figure(text):
    print(text, flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        storm_worker(int(sys.argv[2]), float(sys.argv[3]))
        return
    processes, connections = 4, 3000
    if len(sys.argv) > 3 and sys.argv[1] == "--storm":
        processes, connections = int(sys.argv[2]), int(sys.argv[3])
    host, q, seen = start_host("dead_peers.py")
    try:
        wait_for(q, "READY", seen, timeout=120)
        serve_new_client(q, seen, 2, "start-up")  # the host is up (slow under Wine)

        # A reset storm from several processes, bounded in connections and time.
        start = time.monotonic()
        workers = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", str(connections), "60"],
                                    stdout=subprocess.PIPE, text=True) for _ in range(processes)]
        made = 0
        for w in workers:
            try:
                made += int(w.communicate(timeout=120)[0] or 0)
            except subprocess.TimeoutExpired:
                w.kill()
                fail("a storm process did not end", seen)
        figure("storm of %d processes, %d connections reset: %.1f s" % (processes, made, time.monotonic() - start))
        figure("new client after the storm: served in %.2f s" % serve_new_client(q, seen, 3, "the storm"))

        # A client that sends nothing is ended once the bound has passed.
        start = time.monotonic()
        silent = connect(SERVED_WITHIN)
        if not closed_by_server(silent, SERVED_WITHIN):
            fail("a client that sent nothing was not ended", seen)
        figure("silent client ended after %.2f s" % (time.monotonic() - start))
        silent.close()

        # A request sent slowly, in two pieces within the bound, is answered.
        slow = connect(SERVED_WITHIN)
        slow.sendall(REQUEST[:20])
        time.sleep(HANDSHAKE_BOUND / 3)
        slow.sendall(REQUEST[20:])
        if not handshake_answer(slow):
            fail("a request in two pieces within the bound was not answered", seen)
        whisper(slow, q, seen, 4)
        slow.close()

        # Peers that vanish before and after their handshake.
        early = connect(SERVED_WITHIN)
        if vanish(early):
            figure("after a peer lost before its handshake: served in %.2f s"
                           % serve_new_client(q, seen, 5, "a peer lost before its handshake"))
            late = connect(SERVED_WITHIN)
            if not handshake(late):
                fail("handshake failed", seen)
            vanish(late)
            figure("after a peer lost after its handshake: served in %.2f s"
                           % serve_new_client(q, seen, 6, "a peer lost after its handshake"))
        else:
            early.close()
            figure("peers lost without a word: skipped (no TCP repair mode here)")

        # A live client idle after its handshake beyond the bound, and long
        # enough for keep-alive probes, stays served.
        idle = connect(SERVED_WITHIN)
        if not handshake(idle):
            fail("handshake failed", seen)
        time.sleep(max(HANDSHAKE_BOUND, KEEPALIVE_IDLE) + 3)
        whisper(idle, q, seen, 7)
        idle.close()

        finish_host(host, q, seen)
    finally:
        kill_host(host)
    if host.returncode != 0:
        fail("host exited with %d" % host.returncode, seen)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
