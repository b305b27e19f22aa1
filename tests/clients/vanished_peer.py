#!/usr/bin/env python3
"""A game client that vanishes while output is on its way to it must not
hold the only connection slot, against the plug-in in the test host:

- a client says hello and reads its state; then every packet to and from it
  is dropped (nftables), as when its machine's side of the connection is
  lost without a reset;
- the host raises one talk event, which the server writes to it: the data
  is never acknowledged, and keep-alive sends no probe while data waits;
- a second client, waiting in the backlog, must be served once the bound
  on unacknowledged data has ended the first connection (8 s), well within
  SERVED_WITHIN (without the bound it waits for the system's retransmission
  limit, about 15 minutes).

The script runs in a network namespace of its own (it starts itself again
under `unshare -n`), so the rules and the port are its own and it needs no
port lock. Where namespaces or nftables cannot be used it is skipped (exit
77), and so it is where the platform refuses the bound (Wine 8 has no
TCP_MAXRT; Windows has had it since Vista). Under Wine the sockets are made by the wineserver, in the namespace it
was started in: with QEM_WINESERVER set, the run uses a prefix of its own
(WINEPREFIX, copied from QEM_WINE_PREFIX_SEED when missing) whose server it
stops before and after, so that server starts inside the namespace.

    vanished_peer.py -- HOST_COMMAND... serve MODULE
"""
import os
import shutil
import socket
import subprocess
import sys
import time

from dead_peers import frame, handshake
from host_lines import fail, finish_host, kill_host, start_host, wait_for

SKIP = 77
IN_NAMESPACE = "QEM_VANISHED_PEER_NETNS"
ADDRESS = ("127.0.0.1", 17814)
BOUND = 8.0          # the server's bound on unacknowledged data, in seconds
SERVED_WITHIN = 30.0 # how long the next client may wait (liveness, Wine included)
TABLE = "qem_vanished_peer"


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def run(*cmd):
    return subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def in_own_namespace():
    """Starts this script again in a new network namespace; returns its exit code."""
    if shutil.which("unshare") is None:
        skip("no unshare")
    if run("unshare", "-n", "true").returncode != 0:
        skip("no network namespace may be made here")
    env = dict(os.environ)
    env[IN_NAMESPACE] = "1"
    return subprocess.call(["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                           env=env)


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        b = s.recv(n - len(got))
        if not b:
            raise OSError("closed")
        got += b
    return got


def recv_text(s):
    head = recv_exact(s, 2)
    n = head[1] & 0x7F
    if n == 126:
        n = int.from_bytes(recv_exact(s, 2), "big")
    return head[0], recv_exact(s, n)


def drop_port(port, seen):
    """Drops every packet to and from the client's port (both directions
    leave through the output hook on loopback)."""
    rules = [
        ["nft", "add", "table", "inet", TABLE],
        ["nft", "add", "chain", "inet", TABLE, "out", "{ type filter hook output priority 0 ; }"],
        ["nft", "add", "rule", "inet", TABLE, "out", "tcp", "dport", str(port), "drop"],
        ["nft", "add", "rule", "inet", TABLE, "out", "tcp", "sport", str(port), "drop"],
    ]
    for r in rules:
        done = run(*r)
        if done.returncode != 0:
            fail("nft failed: %s: %s" % (" ".join(r), done.stdout.strip()), seen)


def wineserver_stop():
    server = os.environ.get("QEM_WINESERVER")
    if server:
        run(server, "-k")
        run(server, "-w")


def wine_prefix_ready():
    seed, prefix = os.environ.get("QEM_WINE_PREFIX_SEED"), os.environ.get("WINEPREFIX")
    if not os.environ.get("QEM_WINESERVER"):
        return
    if seed and prefix and not os.path.isdir(prefix):
        done = run("cp", "-a", "--reflink=auto", seed, prefix)
        if done.returncode != 0:
            fail("could not copy the Wine prefix: " + done.stdout.strip())
    wineserver_stop()


def main():
    if os.environ.get(IN_NAMESPACE) != "1":
        sys.exit(in_own_namespace())
    if shutil.which("nft") is None:
        skip("no nft")
    if run("ip", "link", "set", "lo", "up").returncode != 0:
        skip("the namespace's loopback cannot be brought up")
    probe = run("nft", "list", "tables")
    if probe.returncode != 0:
        skip("nftables cannot be used here: " + probe.stdout.strip())

    wine_prefix_ready()
    host, q, seen = start_host("vanished_peer.py")
    try:
        taken = wait_for(q, "UNACKED_TIMEOUT", seen, timeout=120).endswith(" taken")
        wait_for(q, "READY", seen, timeout=120)
        if not taken:
            host.stdin.close()
            host.wait(timeout=60)
            skip("the platform does not take the bound on unacknowledged data (Wine 8 has no TCP_MAXRT)")
        gone = socket.create_connection(ADDRESS, timeout=SERVED_WITHIN)
        if not handshake(gone):
            fail("handshake failed", seen)
        gone.sendall(frame(0x1, b'{"type":"hello","protocol":1}'))
        op, state = recv_text(gone)
        if op != 0x81 or b'"type":"state"' not in state:
            fail("no state after hello: %r" % state, seen)

        drop_port(gone.getsockname()[1], seen)
        host.stdin.write("event 7 1\n")
        host.stdin.flush()
        wait_for(q, "EVENT 7 1", seen, timeout=SERVED_WITHIN)
        start = time.monotonic()

        # The next client waits in the backlog until the first connection ends.
        try:
            nxt = socket.create_connection(ADDRESS, timeout=SERVED_WITHIN)
            answered = handshake(nxt)
        except OSError:
            answered = False
        if not answered:
            fail("the next client was not served within %.0f s of the vanished client's event" % SERVED_WITHIN,
                 seen)
        served = time.monotonic() - start
        nxt.sendall(frame(0x1, b'{"type":"whisperUpdate","add":[9]}'))
        line = wait_for(q, "CALL requestClientSetWhisperList", seen, timeout=SERVED_WITHIN)
        if "9, 0]" not in line:
            fail("whisper list without client 9: %s" % line, seen)
        print("next client served %.1f s after the event queued for the vanished one (bound %.0f s)"
              % (served, BOUND), flush=True)
        if served < BOUND - 1.0:
            fail("served before the bound: the vanished client was not holding the server", seen)
        nxt.close()
        gone.close()

        finish_host(host, q, seen)
    finally:
        kill_host(host)
        wineserver_stop()
    if host.returncode != 0:
        fail("host exited with %d" % host.returncode, seen)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
