#!/usr/bin/env python3
"""qem-devhost driven as a user drives it: started as a program (natively or
under Wine), commands on its stdin, a game client on the plug-in's port, and
its output read back.

    test_devhost.py --plugin LIB --not-plugin LIB --old-interface LIB --work DIR
                    --group GROUP -- DEVHOST_COMMAND...
"""
import argparse
import base64
import json
import math
import os
import queue
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

ARGS = None
PORT = 17814
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
# The plug-in's version, as the build takes it from project(VERSION).
with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
    VERSION = re.search(r"project\(qem_voice VERSION ([0-9.]+)", f.read()).group(1)
WAIT = 60  # seconds for anything to show up (Wine is slow to start)


# ---- the program under test -------------------------------------------------

class Devhost:
    """qem-devhost running with a pipe on stdin and its output read line by line."""

    def __init__(self, *args, plugin=True):
        cmd = list(ARGS.command) + list(args)
        if plugin:
            cmd += ["--plugin", ARGS.plugin]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True).start()
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._err.start()

    @staticmethod
    def _read(stream, q):
        for raw in stream:
            q.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        q.put(None)

    def _read_err(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def send(self, *commands):
        self.proc.stdin.write("".join(c + "\n" for c in commands).encode())
        self.proc.stdin.flush()

    def next_line(self, timeout=WAIT):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("nothing more within %d s; seen:\n  %s" % (timeout, "\n  ".join(self.seen[-30:])))
        if line is None:
            self.lines.put(None)
            raise AssertionError("the devhost ended; seen:\n  %s\nstderr:\n  %s" %
                                 ("\n  ".join(self.seen[-30:]), "\n  ".join(self.stderr)))
        self.seen.append(line)
        return line

    def expect(self, pred, what, timeout=WAIT):
        """Reads until a line matches pred; returns it (parsed when JSON)."""
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("no %s within %d s; seen:\n  %s" % (what, timeout, "\n  ".join(self.seen[-30:])))
            line = self.next_line(left)
            item = json.loads(line) if line.startswith("{") else line
            if pred(item):
                return item

    def events(self, *wanted):
        """Events (name, fields) that may come in any order."""
        left = list(wanted)
        while left:
            o = self.expect(lambda o: isinstance(o, dict) and "event" in o, "events %r" % left)
            for w in left:
                if o["event"] == w[0] and all(o.get(k) == v for k, v in w[1].items()):
                    left.remove(w)
                    break

    def call(self, name, /, timeout=WAIT, **fields):
        """The next host call of that name whose fields match."""
        return self.expect(lambda o: isinstance(o, dict) and o.get("call") == name and
                           all(o.get(k) == v for k, v in fields.items()),
                           "call %s %r" % (name, fields), timeout)

    def event(self, name, /, timeout=WAIT, **fields):
        return self.expect(lambda o: isinstance(o, dict) and o.get("event") == name and
                           all(o.get(k) == v for k, v in fields.items()),
                           "event %s %r" % (name, fields), timeout)

    def calls_until_event(self, name, /, **fields):
        """Every host call up to the next event of that name."""
        calls = []
        while True:
            o = self.expect(lambda o: isinstance(o, dict), "JSON")
            if o.get("event") == name and all(o.get(k) == v for k, v in fields.items()):
                return calls
            if "call" in o:
                calls.append(o)

    def finish(self, timeout=WAIT):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        rc = self.proc.wait(timeout)
        self._err.join(5)
        while True:
            try:
                line = self.lines.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_devhost(*args, plugin=True, stdin=b"", timeout=WAIT * 3):
    """Runs to the end; (exit code, stdout lines, stderr lines)."""
    cmd = list(ARGS.command) + list(args) + (["--plugin", ARGS.plugin] if plugin else [])
    p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=timeout)
    out = p.stdout.decode("utf-8", "replace").splitlines()
    err = p.stderr.decode("utf-8", "replace").splitlines()
    return p.returncode, out, err


# ---- a game client ----------------------------------------------------------

class Game:
    """A minimal WebSocket client on the plug-in's port (masked frames)."""

    def __init__(self):
        deadline = time.time() + WAIT
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (PORT, key)).encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            c = self.s.recv(1)
            if not c:
                raise AssertionError("the plug-in closed during the handshake")
            head += c
        assert head.startswith(b"HTTP/1.1 101"), head
        self.texts = []

    @staticmethod
    def encode(opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def frame(self, opcode, payload, then_close=False):
        self.s.sendall(self.encode(opcode, payload) + (self.encode(8, b"\x03\xe8") if then_close else b""))

    def send(self, *texts):
        for t in texts:
            self.frame(1, t.encode())
        self.sync()

    def _read_frame(self):
        h = self._recv(2)
        n = h[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._recv(2))[0]
        body = self._recv(n)
        if h[0] & 0x0F == 0x1:
            self.texts.append(body.decode())
        return h[0] & 0x0F, body

    def sync(self):
        """A ping answered: every message before it has been handled. Text
        messages that arrive meanwhile are kept in texts."""
        self.frame(9, b"sync")
        while self._read_frame() != (0xA, b"sync"):
            pass

    def text(self):
        """The next text message from the plug-in."""
        if not self.texts:
            while self._read_frame()[0] != 0x1:
                pass
        return self.texts.pop(0)

    def _recv(self, n):
        data = b""
        while len(data) < n:
            c = self.s.recv(n - len(data))
            if not c:
                raise AssertionError("the plug-in closed the connection")
            data += c
        return data

    def close(self):
        """A normal close: the plug-in answers it and closes its end."""
        try:
            self.frame(8, b"\x03\xe8")
            while self.s.recv(4096):
                pass
        except OSError:
            pass
        self.s.close()


POSITION = ('{"type":"positionUpdate","player":{"position":{"x":100.0,"y":200.0,"z":30.0},'
            '"direction":{"x":0.0,"y":1.0,"z":0.0},"isInVehicle":false},"voiceRange":15.0,"nearbyPlayers":['
            '{"tsClientId":5,"x":107.5,"y":200.0,"z":30.0,"distance":7.5,"muffled":false,"isInVehicle":false},'
            '{"tsClientId":6,"x":100.0,"y":212.0,"z":30.0,"distance":12.0,"muffled":true,"isInVehicle":false}]}')


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# ---- the JSON objects against their documentation --------------------------------

DOC = os.path.join(ROOT, "docs", "DEVHOST-JSON.md")


def documented():
    """{(kind, name): set of fields} from docs/DEVHOST-JSON.md: kind "call",
    "event" or "info", name "*" for the fields every object of the kind has."""
    doc, current = {}, None
    with open(DOC, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"### (call|event) `(\w+)`", line) or re.match(r"### every (call|event)$", line)
            if m:
                current = (m.group(1), m.group(2) if m.lastindex == 2 else "*")
                doc[current] = set()
            elif line.startswith("## qem-devhost info --json"):
                current = ("info", "*")
                doc[current] = set()
            elif line.startswith("## "):
                current = None
            m = re.match(r"\| `(\w+)` \|", line)
            if m and current:
                doc[current].add(m.group(1))
    return doc


def check_documented(objs, kind=None):
    """Every object's name and every member of it are in the documentation."""
    doc, missing = documented(), set()
    for o in objs:
        k = kind or ("call" if "call" in o else "event")
        name = "*" if k == "info" else o[k]
        if (k, name) not in doc:
            missing.add("%s %s" % (k, name))
            continue
        for field in o:
            if field not in doc[(k, "*")] | doc[(k, name)]:
                missing.add("%s %s: %s" % (k, name, field))
    check(not missing, "not in docs/DEVHOST-JSON.md: %s" % sorted(missing))


# ---- session: the JSON view of a whole session --------------------------------

def case_json_session():
    d = Devhost("--json")
    try:
        d.event("loaded", name="QEM Voice", version=VERSION, apiVersion=26)
        d.call("logMessage", text="QEM Voice: Plugin initialisiert (v%s)" % VERSION, level=4, channel="QEM Voice",
               logId=0)
        d.call("printMessageToCurrentTab", text="[QEM Voice] Plugin geladen \u2014 v%s (WS Port: 17814)" % VERSION)
        d.event("ready", port=PORT)
        # The connection as the voice client reports it.
        calls = d.calls_until_event("connect", handler=1, clientId=42) + \
            [d.call("logMessage", text="QEM Voice: Verbunden mit Server")]
        check(calls[-1]["thread"] == "host", "connection events come from the host's thread")
        want = [("getServerConnectionHandlerList", {"result": 0, "handlers": [1]}), ("freeMemory", {"known": True}),
                ("systemset3DSettings", {"handler": 1, "distanceFactor": 1, "rolloffScale": 1.5}),
                ("getClientID", {"handler": 1, "result": 0, "clientId": 42}),
                ("printMessageToCurrentTab", {"text": "[QEM Voice] Verbunden (Client-ID: 42)"})]
        for name, fields in want:
            d.call(name, **fields)

        g = Game()
        d.send("watch 12")
        g.send(POSITION)
        # The game client's connection is shown before the host calls it causes.
        o = d.expect(lambda o: isinstance(o, dict) and (o.get("event") == "game" or "call" in o), "game event")
        check(o.get("event") == "game" and o["connections"] == 1, "the connection first: %r" % o)
        c = d.call("systemset3DListenerAttributes", handler=1)
        check(c["position"] == [100, 30, 200] and c["forward"] == [0, 0, 1] and c["up"] == [0, 1, 0] and
              c["thread"] == "server", "listener %r" % c)
        check(d.call("channelset3DAttributes", client=5)["position"] == [107.5, 30, 200], "client 5 placed")
        d.call("setClientVolumeModifier", client=5, value=-10)
        check(d.call("channelset3DAttributes", client=6)["position"] == [100, 30, 212], "client 6 placed")
        d.call("setClientVolumeModifier", client=6, value=-40)
        # Filters as heard through the playback hook: 6 muffled by the position
        # update, 12 on the radio by a message that makes no host call.
        d.event("filter", client=6, level="muffled", source="playback hook")
        g.send('{"type":"audioFilter","clientId":12,"filter":"radio"}')
        d.event("filter", client=12, level="radio", previous="none")
        d.send("talk 12")
        t = d.event("talk", client=12, level="radio")
        check(0 < t["rmsAfter"] < t["rmsBefore"], "the radio changes the voice: %r" % t)
        d.send("talk 5")
        t = d.event("talk", client=5, level="none")
        check(t["rmsAfter"] == t["rmsBefore"], "an unfiltered voice passes unchanged: %r" % t)
        g.send('{"type":"audioFilter","clientId":12,"filter":"none"}')
        d.event("filter", client=12, level="none", previous="radio")

        g.send('{"type":"whisperUpdate","add":[5,6],"remove":[]}', '{"type":"whisperUpdate","remove":[5]}')
        d.call("getClientID", handler=1, result=0, clientId=42, thread="server")
        d.call("requestClientSetWhisperList", handler=1, client=42, channels=None, clients=[5, 6], returnCode=None)
        d.call("requestClientSetWhisperList", clients=[6])

        # A second server connection: the session moves to the first of the
        # list, the chat line names the own ID on the new one.
        d.send("connect 2")
        d.event("connect", handler=2, clientId=43)
        d.call("getServerConnectionHandlerList", result=0, handlers=[1, 2])
        d.call("systemset3DSettings", handler=1)
        d.call("getClientID", handler=2, result=0, clientId=43)
        d.call("printMessageToCurrentTab", text="[QEM Voice] Verbunden (Client-ID: 43)")

        # The new session started with an empty whisper list.
        g.send('{"type":"whisperUpdate","add":[6],"remove":[]}')
        d.call("requestClientSetWhisperList", handler=1, clients=[6])

        # getClientID set to fail: a whisper update sends nothing.
        d.send("fail getClientID on")
        d.event("fail", function="getClientID", on=True)
        g.send('{"type":"whisperUpdate","add":[9],"remove":[]}')
        d.call("getClientID", handler=1, result=1)
        d.send("fail getClientID off", "fail handlerList on", "reconnect 2")
        d.event("disconnect", handler=2)
        calls = d.calls_until_event("connect", handler=2)
        check([c["call"] for c in calls] == ["logMessage", "getClientID", "requestClientSetWhisperList",
                                            "setClientVolumeModifier"], "session end: %r" % calls)
        check(calls[2]["clients"] is None and calls[3]["client"] == 6 and calls[3]["value"] == 0,
              "the whisper list cleared and its client's volume reset: %r" % calls)
        d.call("logMessage", text="QEM Voice: Verbunden mit Server")
        c = d.call("getServerConnectionHandlerList")
        check(c["result"] == 1 and "handlers" not in c, "the list call fails: %r" % c)
        # No 3D settings without a list: the next call is the own-ID look-up.
        c = d.expect(lambda o: isinstance(o, dict) and "call" in o, "a call")
        check(c["call"] == "getClientID" and c["handler"] == 2, "after a failed list: %r" % c)

        g.close()
        d.send("quit")
        d.call("logMessage", text="QEM Voice: Plugin wird entladen, stoppe WebSocket Server...")
        d.event("unloaded")
        d.event("exit", reason="quit")
        check(d.finish() == 0, "exit code 0")
        check_documented([json.loads(l) for l in d.seen])
    finally:
        d.kill()
    rc, out, err = run_devhost("info", "--json")
    check(rc == 0 and len(out) == 1 and not err, "info: exit %r, %r, %r" % (rc, out, err))
    check_documented([json.loads(out[0])], "info")


def case_readable_lines():
    d = Devhost("--plain")
    try:
        d.expect(lambda l: l == "[log info] QEM Voice: Plugin initialisiert (v%s)" % VERSION, "the init log line")
        d.expect(lambda l: l == "[chat] [QEM Voice] Plugin geladen \u2014 v%s (WS Port: 17814)" % VERSION, "the chat line")
        d.expect(lambda l: l == "[chat] [QEM Voice] Verbunden (Client-ID: 42)", "the connection's chat line")
        g = Game()
        d.send("watch 12")
        g.send(POSITION, '{"type":"whisperUpdate","add":[5,6],"remove":[]}',
               '{"type":"audioFilter","clientId":12,"filter":"radio"}')
        for want in ["host: listener at (100.0, 30.0, 200.0) facing (0, 0, 1)",
                     "host: client 5 at (107.5, 30.0, 200.0), 7.5 from the listener",
                     "host: client 5: volume -10.0 dB",
                     "host: client 6: volume -40.0 dB",
                     "host: whisper list -> 5, 6"]:
            d.expect(lambda l: l == want, repr(want))
        d.expect(lambda l: l == "filter client 12 -> radio", "the radio heard")
        d.send("talking 6 on")
        d.expect(lambda l: l == "devhost: the voice client reports client 6 talking", "the talk event")
        d.send("table")
        rows = {}
        while len(rows) < 3:
            line = d.next_line()
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("5", "6", "12"):
                rows[parts[0]] = line
        check("(107.5, 30.0, 200.0)" in rows["5"] and "-10.0 dB" in rows["5"] and rows["5"].endswith("yes"),
              "row of client 5: %r" % rows["5"])
        check("muffled" in rows["6"] and "12.0" in rows["6"] and rows["6"].split()[-2:] == ["yes", "talking"],
              "row 6: %r" % rows["6"])
        check("radio" in rows["12"], "row of client 12: %r" % rows["12"])
        # The rows fit a terminal of 80 columns, the talk column included.
        check(all(len(r) < 80 for r in rows.values()), "rows wider than 79: %r" % rows)
        g.close()
        d.send("quit")
        check(d.finish() == 0, "exit code 0")
    finally:
        d.kill()


def case_refused_page_shows():
    """A page of another origin is refused before the upgrade: it reads the
    403 and the close, the devhost shows the plug-in's warning once (in
    --plain and --json), and the next game client is served as before."""
    d = Devhost("--json")
    try:
        d.event("ready", port=PORT)
        d.event("connect", handler=1, clientId=42)
        for origin, shown in [("https://attacker.example", "https://attacker.example"),
                              ("null\x1b[31m", "null\\x1B[31m")]:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
            s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: %s\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n" % (PORT, origin)).encode())
            answer = b""
            while True:
                c = s.recv(4096)
                if not c:
                    break
                answer += c
            s.close()
            check(answer == b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                  "the refusal: %r" % answer)
            d.call("logMessage", level=2, channel="QEM Voice",
                   text='QEM Voice: Verbindung abgelehnt: Origin "%s" ist nicht erlaubt' % shown)
        g = Game()
        g.send('{"type":"whisperUpdate","add":[7],"remove":[]}')
        d.call("requestClientSetWhisperList", handler=1, clients=[7])
        g.close()
        d.send("quit")
        check(d.finish() == 0, "exit code 0")
    finally:
        d.kill()


def case_talking_command():
    # The voice client's talk-status event as the plug-in gets it, and what a
    # game client that said hello is told.
    d = Devhost("--json")
    try:
        d.event("connect", handler=1, clientId=42)
        g = Game()
        g.send('{"type":"hello","protocol":1}')
        check(g.text() == '{"type":"state","plugin":"QEM Voice","version":"%s","protocol":1,"session":true,'
              '"clientId":42}' % VERSION, "the state after hello: %r" % g.texts)
        rows = [  # (command, status, isReceivedWhisper, what the game client receives)
            ("talking 7 on", 1, 0, '{"type":"talking","clientId":7,"talking":true,"whisper":false}'),
            ("talking 7 whisper", 1, 1, '{"type":"talking","clientId":7,"talking":true,"whisper":true}'),
            ("talking 7 off", 0, 0, '{"type":"talking","clientId":7,"talking":false,"whisper":false}'),
            ("Talking 42 ON", 1, 0, '{"type":"talking","clientId":42,"talking":true,"whisper":false}'),
            ("talking 42 off", 0, 0, '{"type":"talking","clientId":42,"talking":false,"whisper":false}'),
        ]
        for command, status, whisper, text in rows:
            client = int(command.split()[1])
            d.send(command)
            d.event("talking", handler=1, client=client, status=status, isReceivedWhisper=whisper)
            got = g.text()
            check(got == text, "%s: the game client got %r" % (command, got))
        bad = ["talking", "talking 7", "talking 7 loud", "talking 0 on", "talking 70000 on", "talking 7 on off"]
        for command in bad:
            d.send(command)
            e = d.event("error")
            check(e["message"] == "'talking' takes a client ID from 1 to 65535, then on, off or whisper",
                  "%s: %r" % (command, e))
        # Without a server connection the voice client raises no talk event.
        d.send("disconnect")
        d.event("disconnect", handler=1)
        check(g.text() == '{"type":"state","plugin":"QEM Voice","version":"%s","protocol":1,"session":false,'
              '"clientId":0}' % VERSION, "the state after the disconnect: %r" % g.texts)
        d.send("talking 7 on")
        d.event("notice", text="not connected")
        g.sync()
        check(not g.texts, "nothing sent without a connection: %r" % g.texts)
        g.close()
        d.send("quit")
        check(d.finish() == 0, "exit code 0")
        check_documented([json.loads(l) for l in d.seen])
    finally:
        d.kill()


def case_game_clients_counted():
    # Every change of the game clients on the plug-in's port is shown, also a
    # client that leaves as the next one comes, both between two of the
    # devhost's looks at the TCP table, where the count alone stays 1.
    d = Devhost("--json", "--no-connect")
    try:
        d.event("ready", port=PORT)
        game = lambda: d.expect(lambda o: isinstance(o, dict) and o.get("event") == "game", "a game event")
        first = Game()
        check(game()["connections"] == 1, "the first client")
        first.s.close()  # gone without a close frame, the next one at once
        second = Game()
        counts = [game()["connections"], game()["connections"]]
        check(counts == [0, 1], "the client that left, then the one that came: %r" % counts)
        second.close()
        check(game()["connections"] == 0, "the second client left")
        d.send("quit")
        check(d.finish() == 0, "exit code 0")
    finally:
        d.kill()


# ---- scripted: runs that end by themselves ---------------------------------------

def case_ends_by_itself():
    # stdin stays open; each run must end on its own limit.
    d = Devhost("--json", "--seconds", "1")
    try:
        d.event("exit", reason="time is up")
        check(d.proc.wait(WAIT) == 0, "exit code 0")
    finally:
        d.kill()
    d = Devhost("--json", "--exit-after-calls", "3")
    try:
        d.event("ready")
        g = Game()
        # The message and a close in one write: the game client is gone by
        # the time the devhost ends (no connection is left in the plug-in).
        g.frame(1, ('{"type":"positionUpdate","player":{"position":{"x":1.0,"y":2.0,"z":3.0}},'
                    '"nearbyPlayers":[{"tsClientId":7,"x":1.0,"y":2.0,"z":3.0,"distance":0.0}]}').encode(),
                then_close=True)
        g.close()
        for name in ("systemset3DListenerAttributes", "channelset3DAttributes", "setClientVolumeModifier"):
            d.call(name)
        d.event("exit", reason="enough host calls", gameCalls=3)
        check(d.proc.wait(WAIT) == 0, "exit code 0")
    finally:
        d.kill()
    # Without a limit, the end of stdin ends the run.
    rc, out, _ = run_devhost("--json", stdin=b"")
    check(rc == 0 and json.loads(out[-1])["reason"] == "end of input", "end of input: %r" % out[-1:])


def case_lifecycle_commands():
    # The plug-in unloaded and loaded again, as the voice client's plug-in
    # settings do; it has no session until its next connection event.
    d = Devhost("--json")
    try:
        d.event("ready")
        d.send("stop")
        d.call("logMessage", text="QEM Voice: Plugin wird entladen, stoppe WebSocket Server...")
        d.event("unloaded")
        d.send("start")
        d.event("ready")
        d.event("notice")
        g = Game()
        g.send(POSITION)  # no session: dropped
        d.send("reconnect")
        d.call("getClientID", handler=1, result=0)  # from the new connection event
        g.send(POSITION)
        d.call("systemset3DListenerAttributes")
        g.close()
        d.send("quit")
        check(d.finish() == 0, "exit code 0")
    finally:
        d.kill()


# ---- demo --------------------------------------------------------------------

def case_demo():
    rc, out, err = run_devhost("demo", "--fast", "--plain")
    check(rc == 0, "exit code %r, stderr %r" % (rc, err))
    for want in ["host: whisper list -> 5, 6", "host: whisper list -> 6", "filter client 6 -> vehicle",
                 "filter client 12 -> radio", "filter client 5 -> muffled", "talk client 12 (radio)",
                 "host: client 5: volume -40.0 dB"]:
        check(any(l.startswith(want) for l in out), "demo shows %r" % want)
    summary = [l for l in out if l.startswith("devhost: demo done: ")]
    check(len(summary) == 1 and summary[0].endswith("filters heard through the playback hook: muffled, vehicle, radio"),
          "summary: %r" % summary)
    check(out[-1].startswith("devhost: done (end of the demo)"), "ends with the demo: %r" % out[-1])
    check(not err, "nothing on stderr: %r" % err)


def case_demo_json():
    rc, out, err = run_devhost("demo", "--fast", "--json")
    check(rc == 0 and not err, "exit code %r, stderr %r" % (rc, err))
    objs = [json.loads(l) for l in out]
    check_documented(objs)
    def first(pred):
        return next((i for i, o in enumerate(objs) if pred(o)), len(objs))
    # Events in the order they happen: the game client's connection before
    # the host calls for its messages and before anything it receives.
    game = first(lambda o: o.get("event") == "game" and o.get("connections") == 1)
    check(game < first(lambda o: o.get("thread") == "server") and game < first(lambda o: o.get("event") == "received"),
          "the game client's connection first: %r" % objs[:12])
    check(all(objs[i]["t"] <= objs[i + 1]["t"] for i in range(len(objs) - 1)), "times never go back")
    # One total: the summary counts the host calls the last line counts.
    summary = [o for o in objs if o.get("event") == "summary"]
    check(len(summary) == 1 and objs[-1]["event"] == "exit" and summary[0]["calls"] == objs[-1]["calls"] and
          summary[0]["gameCalls"] == objs[-1]["gameCalls"], "summary %r, exit %r" % (summary, objs[-1]))
    # What the demo's game client received: the state after its hello, then
    # one talking message for each talk event the devhost raised, in order.
    received = [json.loads(o["text"]) for o in objs if o.get("event") == "received"]
    check(received and received[0] == {"type": "state", "plugin": "QEM Voice", "version": VERSION, "protocol": 1,
                                        "session": True, "clientId": 42}, "the first message: %r" % received[:1])
    raised = [{"type": "talking", "clientId": o["client"], "talking": o["status"] == 1,
               "whisper": o["isReceivedWhisper"] == 1} for o in objs if o.get("event") == "talking"]
    told = [m for m in received if m["type"] == "talking"]
    check(len(raised) >= 8 and told == raised, "talk events raised %r, messages received %r" % (raised, told))
    check(summary[0]["received"] == len(received), "the summary counts what was received")
    check({m["clientId"] for m in told} == {5, 6, 12, 42} and any(m["whisper"] for m in told),
          "talking for 5, 6, 12 and our own client 42, a whisper among them: %r" % told)
    # The narration agrees with the placements the plug-in made: where a
    # speaker stands as seen from the listener (host x east, z north).
    points = ["east", "north-east", "north", "north-west", "west", "south-west", "south", "south-east"]
    where = re.compile(r"client (\d+) speaks (?:from outside the car, )?from the ([a-z-]+), ([\d.]+) m away")
    listener, placed, said = None, {}, 0
    for o in objs:
        if o.get("call") == "systemset3DListenerAttributes":
            listener = o["position"]
        elif o.get("call") == "channelset3DAttributes":
            placed[o["client"]] = o["position"]
        elif o.get("event") == "demo":
            m = where.search(o["text"])
            if not m:
                continue
            said += 1
            client, point, dist = int(m.group(1)), m.group(2), float(m.group(3))
            dx, dz = placed[client][0] - listener[0], placed[client][2] - listener[2]
            angle = math.degrees(math.atan2(dz, dx)) % 360
            # Either neighbour within half a degree of a boundary between
            # two points (the message carries positions to 0.01 m).
            near = {points[int(round((angle + e) / 45)) % 8] for e in (-0.5, 0, 0.5)}
            check(point in near and abs(math.hypot(dx, dz) - dist) < 0.06,
                  "%r: the host has client %d at %r, the listener at %r" % (o["text"], client, placed[client],
                                                                           listener))
    check(said >= 3, "the narration says where the speakers are: %d sentences" % said)


# ---- preview -------------------------------------------------------------------

def write_wav(path, channels, rate, frames, bits=16, fmt_tag=1):
    """A WAV whose channel c holds the tones of TONES[c]."""
    data = bytearray()
    for i in range(frames):
        for c in range(channels):
            v = sum(a * math.sin(2 * math.pi * f * i / rate) for f, a in TONES[c % len(TONES)])
            data += struct.pack("<h", int(round(v)))
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 12 + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"LIST" + struct.pack("<I", 4) + b"INFO")  # a chunk to skip
        f.write(b"data" + struct.pack("<I", len(data)) + bytes(data))


TONES = [[(100, 3000), (400, 3000), (6000, 3000)], [(400, 3000), (6000, 3000)]]


def read_wav(path, canonical=True):
    """(channels, rate, samples per channel); the devhost writes the canonical
    44-byte header."""
    with open(path, "rb") as f:
        raw = f.read()
    check(raw[:4] == b"RIFF" and raw[8:12] == b"WAVE", "a WAV header")
    check(struct.unpack("<I", raw[4:8])[0] == len(raw) - 8, "the RIFF size")
    at, fmt, data = 12, None, None
    while at + 8 <= len(raw):
        cid, size = raw[at:at + 4], struct.unpack("<I", raw[at + 4:at + 8])[0]
        if cid == b"fmt ":
            fmt = raw[at + 8:at + 8 + size]
        elif cid == b"data":
            data = raw[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", fmt[:16])
    check(tag == 1 and bits == 16 and align == 2 * channels, "16-bit PCM")
    if canonical:
        check(raw[12:16] == b"fmt " and raw[36:40] == b"data", "the canonical header")
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    return channels, rate, [samples[c::channels] for c in range(channels)]


def amplitude(x, f, rate):
    """The amplitude of the tone f over the second half (after any transient)."""
    x = x[len(x) // 2:]
    re = sum(v * math.cos(2 * math.pi * f * i / rate) for i, v in enumerate(x))
    im = sum(v * math.sin(2 * math.pi * f * i / rate) for i, v in enumerate(x))
    return 2 * math.hypot(re, im) / len(x)


def gain_db(inp, out, f, rate):
    return 20 * math.log10(max(amplitude(out, f, rate), 1e-3) / amplitude(inp, f, rate))


def case_preview_filters_the_sound():
    os.makedirs(ARGS.work, exist_ok=True)
    src = os.path.join(ARGS.work, "in_mono.wav")
    write_wav(src, 1, 48000, 24000)
    _, _, [inp] = read_wav(src, canonical=False)
    # (level, the most 6 kHz may keep relative to 400 Hz, and for the radio
    # the most 100 Hz may keep), in dB
    rows = [("radio", -4.0, -5.0), ("muffled", -10.0, None), ("vehicle", -14.0, None), ("light", -4.0, None)]
    for level, high_max, low_max in rows:
        dst = os.path.join(ARGS.work, "out_%s.wav" % level)
        rc, out, err = run_devhost("preview", "--filter", level, src, dst)
        check(rc == 0 and not err, "%s: exit %r, stderr %r" % (level, rc, err))
        check(out[0].startswith("preview: wrote %s: 0.50 s, mono, 48000 Hz, through the plug-in's %s filter" %
                                (dst, level)), "%s: %r" % (level, out))
        channels, rate, [res] = read_wav(dst)
        check(channels == 1 and rate == 48000 and len(res) == len(inp), "%s: same format and length" % level)
        g400 = gain_db(inp, res, 400, rate)
        rel = gain_db(inp, res, 6000, rate) - g400
        check(abs(g400) < 1.5, "%s keeps 400 Hz: %.1f dB" % (level, g400))
        check(rel < high_max, "%s lowers 6 kHz below the cut-off: %.1f dB relative" % (level, rel))
        if low_max is not None:
            low = gain_db(inp, res, 100, rate) - g400
            check(low < low_max, "%s lowers 100 Hz: %.1f dB relative" % (level, low))


def case_preview_stereo_keeps_channels_apart():
    os.makedirs(ARGS.work, exist_ok=True)
    src, dst = os.path.join(ARGS.work, "in_stereo.wav"), os.path.join(ARGS.work, "out_stereo.wav")
    write_wav(src, 2, 44100, 22050)
    _, _, inp = read_wav(src, canonical=False)
    rc, out, err = run_devhost("preview", "--filter", "vehicle", src, dst)
    check(rc == 0 and not err, "exit %r, stderr %r" % (rc, err))
    check(any("cut-offs sound 8% lower" in l for l in out), "a note on the rate: %r" % out)
    channels, rate, res = read_wav(dst)
    check(channels == 2 and rate == 44100 and len(res[1]) == len(inp[1]), "same format and length")
    # Only the left channel has the 100 Hz tone: the right must not get it.
    check(amplitude(res[1], 100, rate) < 5, "no 100 Hz leaks into the right channel")
    for c in (0, 1):
        rel = gain_db(inp[c], res[c], 6000, rate) - gain_db(inp[c], res[c], 400, rate)
        check(rel < -14, "channel %d filtered: %.1f dB" % (c, rel))


def case_preview_keeps_its_input():
    work = os.path.join(ARGS.work, "keep")
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "same.wav")
    write_wav(src, 1, 48000, 4800)
    with open(src, "rb") as f:
        original = f.read()
    def leftovers():
        return [n for n in os.listdir(work) if n.endswith(".tmp")]
    # The output names the input file: refused, the input untouched.
    link, sym = os.path.join(work, "hard.wav"), os.path.join(work, "sym.wav")
    for p in (link, sym):
        if os.path.lexists(p):
            os.remove(p)
    os.link(src, link)
    os.symlink("same.wav", sym)
    refused = [("the same path", src), ("another path", os.path.join(work, ".", "same.wav")),
               ("a relative path", os.path.relpath(src)), ("a hard link", link), ("a symbolic link", sym)]
    failed = []
    for what, out_path in refused:
        for level in ("radio", "light"):
            rc, out, err = run_devhost("preview", "--filter", level, src, out_path)
            with open(src, "rb") as f:
                now = f.read()
            if rc != 2 or len(err) != 1 or "it is the input file" not in err[0] or out or now != original:
                failed.append("%s, %s: exit %r, stdout %r, stderr %r, input %s" %
                              (what, level, rc, out, err, "kept" if now == original else "CHANGED"))
    check(not failed, "\n    ".join(failed))
    check(not leftovers(), "no temporary files: %r" % leftovers())

    # An output that cannot be written: a failure, and an earlier file of
    # that name stays as it was.
    earlier = os.path.join(work, "earlier.wav")
    with open(earlier, "wb") as f:
        f.write(b"an earlier preview")
    locked = os.path.join(work, "locked")
    os.makedirs(locked, exist_ok=True)
    rows = [("a missing directory", ["--filter", "radio", src, os.path.join(work, "no_dir", "out.wav")], True, 2,
             "cannot write"),
            ("a directory nobody may create in", ["--filter", "radio", src, "/proc/qem-devhost-preview.wav"], True, 2,
             "cannot write"),
            ("a plug-in that is none", ["--filter", "radio", src, earlier, "--plugin", ARGS.not_plugin], False, 2,
             "is not a voice client plug-in")]
    if os.geteuid() != 0:  # root may write in a read-only directory
        os.chmod(locked, 0o555)
        rows.append(("a read-only directory", ["--filter", "radio", src, os.path.join(locked, "out.wav")], True, 2,
                     "cannot write"))
    try:
        for what, args, plugin, code, text in rows:
            rc, out, err = run_devhost("preview", *args, plugin=plugin)
            if rc != code or not err or text not in err[-1] or any(l.startswith("preview: wrote") for l in out):
                failed.append("%s: exit %r (want %r), stdout %r, stderr %r" % (what, rc, code, out, err))
    finally:
        os.chmod(locked, 0o755)
    with open(earlier, "rb") as f:
        check(f.read() == b"an earlier preview", "a failed preview leaves the earlier file as it was")
    check(not os.path.exists(os.path.join(locked, "out.wav")), "nothing written in the read-only directory")
    check(not failed, "\n    ".join(failed))
    check(not leftovers(), "no temporary files after failures: %r" % leftovers())

    # And a preview that succeeds replaces the earlier file in one step.
    rc, out, err = run_devhost("preview", "--filter", "muffled", src, earlier)
    check(rc == 0 and not err, "over an earlier file: exit %r, stderr %r" % (rc, err))
    channels, rate, [res] = read_wav(earlier)
    check(channels == 1 and rate == 48000 and len(res) == 4800, "the new preview in its place")
    check(not leftovers(), "no temporary files after a preview: %r" % leftovers())


def case_response_through_the_hook():
    rc, out, err = run_devhost("response")
    check(rc == 0 and not err, "exit %r, stderr %r" % (rc, err))
    found = {l.split(":")[0]: l for l in out if ": peak" in l}
    # The -3 dB points of the one-pole filters sit a little off their
    # nominal cut-offs; each must be near it.
    for level, points in (("muffled", [1500]), ("vehicle", [800]), ("radio", [300, 3000]), ("light", [3000])):
        line = found.get(level, "")
        got = [float(w) for w in line.replace(" Hz", "").split("at ")[-1].split(" and ")] if line else []
        check(len(got) == len(points) and all(abs(g / p - 1) < 0.25 for g, p in zip(got, points)),
              "%s cut-offs %r near %r: %r" % (level, got, points, line))
    # Its gain of 1.3 (+2.3 dB) less the two filters' loss in the band.
    peak = float(found["radio"].split("peak ")[1].split(" dB")[0])
    check(0.8 < peak < 1.6, "the radio's gain: %r" % found["radio"])


# ---- errors: one line, a non-zero exit, no crash ------------------------------------

def bad_wavs():
    os.makedirs(ARGS.work, exist_ok=True)
    def path(name):
        return os.path.join(ARGS.work, name)
    write_wav(path("bits8.wav"), 1, 48000, 100, bits=8)
    write_wav(path("bits24.wav"), 1, 48000, 100, bits=24)
    write_wav(path("float.wav"), 1, 48000, 100, bits=32, fmt_tag=3)
    write_wav(path("three.wav"), 3, 48000, 100)
    with open(path("text.wav"), "w") as f:
        f.write("not a wave\n")
    with open(path("short.wav"), "wb") as f:
        f.write(b"RIFF\x10\x00\x00\x00WAVEfmt ")
    return path


def case_bad_input_table():
    wav = bad_wavs()
    out_wav = os.path.join(ARGS.work, "never.wav")
    missing = os.path.join(ARGS.work, "no_such_plugin.so")
    rows = [
        # (what, arguments, give --plugin, exit code, text in the error line)
        ("missing library", ["--seconds", "5", "--plugin", missing], False, 2, "cannot load"),
        ("library without entry points", ["--seconds", "5", "--plugin", ARGS.not_plugin], False, 2,
         "is not a voice client plug-in: the library does not export ts3plugin_name"),
        ("plug-in of another interface", ["--seconds", "5", "--plugin", ARGS.old_interface], False, 2,
         "is a plug-in for interface 25; the voice client loads interface 26 only"),
        ("info of a missing library", ["info", "--plugin", missing], False, 2, "cannot load"),
        ("unknown command", ["frobnicate"], True, 2, "unknown command 'frobnicate'"),
        ("unknown option", ["--frobnicate"], True, 2, "unknown option '--frobnicate'"),
        ("bad number", ["--seconds", "soon"], True, 2, "--seconds needs a number of seconds"),
        ("preview without files", ["preview", "--filter", "radio"], True, 2, "preview takes IN.wav and OUT.wav"),
        ("preview without a filter", ["preview", wav("bits8.wav"), out_wav], True, 2, "preview needs --filter"),
        ("unknown filter", ["preview", "--filter", "telephone", wav("bits8.wav"), out_wav], True, 2,
         "unknown filter 'telephone'"),
        ("8-bit WAV", ["preview", "--filter", "radio", wav("bits8.wav"), out_wav], True, 2,
         "holds 8-bit samples; the preview takes 16-bit PCM, mono or stereo (convert it first, e.g. with sox %s -b 16 "
         "-e signed-integer %s)" % (wav("bits8.wav"), wav("bits8-16bit.wav"))),
        ("24-bit WAV", ["preview", "--filter", "radio", wav("bits24.wav"), out_wav], True, 2, "holds 24-bit samples"),
        ("float WAV", ["preview", "--filter", "radio", wav("float.wav"), out_wav], True, 2,
         "holds 32-bit floating-point samples"),
        ("three channels", ["preview", "--filter", "radio", wav("three.wav"), out_wav], True, 2,
         "has 3 channels; the preview takes mono or stereo (mix it down first, e.g. with sox %s -b 16 -e "
         "signed-integer -c 2 %s, or -c 1 for mono)" % (wav("three.wav"), wav("three-stereo.wav"))),
        ("not a WAV", ["preview", "--filter", "radio", wav("text.wav"), out_wav], True, 2, "is not a WAV file"),
        ("truncated WAV", ["preview", "--filter", "radio", wav("short.wav"), out_wav], True, 2, "format chunk"),
        ("missing WAV", ["preview", "--filter", "radio", wav("none.wav"), out_wav], True, 2, "cannot open"),
    ]
    failed = []
    for what, args, plugin, code, text in rows:
        rc, out, err = run_devhost(*args, plugin=plugin)
        if rc != code or len(err) != 1 or not err[0].startswith("qem-devhost: ") or text not in err[0]:
            failed.append("%s: exit %r (want %r), stderr %r" % (what, rc, code, err))
    check(not os.path.exists(out_wav), "no output WAV for bad input")
    check(not failed, "\n    ".join(failed))


def case_port_taken():
    other = socket.socket()
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past connections in TIME_WAIT
    other.bind(("127.0.0.1", PORT))
    other.listen(1)
    try:
        rc, out, err = run_devhost("--seconds", "5")
    finally:
        other.close()
    check(rc == 1 and len(err) == 1 and "could not start its WebSocket server on 127.0.0.1:17814" in err[0],
          "exit %r, stderr %r" % (rc, err))
    check("[chat] [QEM Voice] FEHLER: WebSocket Server Start fehlgeschlagen!" in out, "the plug-in's own error: %r" % out)


# ---- terminal: the live table ---------------------------------------------------

def case_live_table_on_a_terminal():
    import fcntl
    import pty
    import termios
    # (rows, columns): the table takes the rows its lines need, the events
    # keep at least 10 rows (or 40 % of a tall terminal) below it.
    for rows, cols in [(24, 80), (30, 120), (50, 100)]:
        try:
            master, slave = pty.openpty()
        except OSError as e:
            raise Skip("no pseudo-terminal on this machine (%s)" % e)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        p = subprocess.Popen(list(ARGS.command) + ["--plugin", ARGS.plugin, "--seconds", "30"],
                             stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        screen = b""
        def read_until(pred, timeout=WAIT):
            nonlocal screen
            deadline = time.time() + timeout
            while not pred(screen):
                if time.time() > deadline:
                    raise AssertionError("terminal output so far: %r" % screen[-2000:])
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("the devhost ended: %r" % screen[-2000:])
                screen += chunk
        def scroll_top():
            tops = re.findall(rb"\x1b\[(\d+);%dr" % rows, screen)
            return int(tops[-1]) if tops else 0
        try:
            g = Game()
            row = re.compile(rb"5 +1  \(107\.5, 30\.0, 200\.0\) +7\.5 +-10\.0 dB  none")
            shown = lambda s: row.search(s) is not None and b"game client: connected" in s
            # The port listens before the voice client's connection is
            # established, and a position update without a session does
            # nothing: send it again until the table shows it.
            deadline = time.time() + WAIT
            while True:
                g.send(POSITION)
                try:
                    read_until(shown, timeout=1.5)
                    break
                except AssertionError:
                    if time.time() > deadline:
                        raise
            top = scroll_top()
            log_rows = rows - top + 1
            check(log_rows >= max(10, rows * 2 // 5), "%d rows: the events keep %d rows" % (rows, log_rows))
            # The table ends in its dashed line right above the events: no
            # blank rows between them.
            check(re.search(rb"\x1b\[%d;1H---" % (top - 1), screen) is not None,
                  "%d rows: the dashed line on row %d: %r" % (rows, top - 1, screen[-2000:]))
            # A command's reply shows in the scrolling rows.
            os.write(master, b"bogus\n")
            read_until(lambda s: b"unknown command 'bogus'" in s)
            g.close()
            os.write(master, b"quit\n")
            check(p.wait(WAIT) == 0, "exit code 0")
            try:
                while True:
                    chunk = os.read(master, 65536)
                    if not chunk:
                        break
                    screen += chunk
            except OSError:
                pass
            check(b"for game messages" in screen and screen.rstrip().endswith(b"\x1b[r\x1b[%d;1H" % rows),
                  "the scrolling rows given back at the end: %r" % screen[-300:])
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)


def case_live_demo_on_a_small_terminal():
    # The demo's table at 24 rows: the narration and what the game client is
    # told scroll below it, and the table ends right above them.
    import fcntl
    import pty
    import termios
    try:
        master, slave = pty.openpty()
    except OSError as e:
        raise Skip("no pseudo-terminal on this machine (%s)" % e)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    p = subprocess.Popen(list(ARGS.command) + ["demo", "--fast", "--plugin", ARGS.plugin],
                         stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    screen = b""
    try:
        deadline = time.time() + WAIT
        while time.time() < deadline:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            screen += chunk
        check(p.wait(WAIT) == 0, "exit code 0")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)
    tops = [int(t) for t in re.findall(rb"\x1b\[(\d+);24r", screen)]
    check(tops and max(tops) <= 15, "the events keep at least 10 of 24 rows: scroll areas from rows %r" % tops)
    for want in [b"devhost: client 5 speaks from the ", b"the plug-in told the game client: voice session",
                 b'game client <- {"type":"talking","clientId":6,"talking":true,"whisper":true}',
                 b"devhost: demo done: "]:
        check(want in screen, "%r on the terminal: %r" % (want, re.findall(rb"devhost: [^\r\x1b]*", screen)))
    # Placements and volumes are the table's: they do not scroll by.
    check(b"host: client 5 at" not in screen, "host placements stay in the table")


class Skip(Exception):
    """A case that this machine cannot run (not a failure)."""


SKIP_EXIT = 77


GROUPS = {
    "session": [case_json_session, case_readable_lines, case_talking_command, case_game_clients_counted,
                case_refused_page_shows],
    "scripted": [case_ends_by_itself, case_lifecycle_commands],
    "demo": [case_demo, case_demo_json],
    "preview": [case_preview_filters_the_sound, case_preview_stereo_keeps_channels_apart,
                case_preview_keeps_its_input, case_response_through_the_hook],
    "errors": [case_bad_input_table, case_port_taken],
    "terminal": [case_live_table_on_a_terminal, case_live_demo_on_a_small_terminal],
}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--not-plugin", required=True)
    ap.add_argument("--old-interface", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--group", required=True, choices=sorted(GROUPS))
    ap.add_argument("command", nargs="+")
    ARGS = ap.parse_args()
    passed = failed = skipped = 0
    for case in GROUPS[ARGS.group]:
        print("[ RUN  ] %s" % case.__name__, flush=True)
        try:
            case()
            passed += 1
            print("[  OK  ] %s" % case.__name__, flush=True)
        except Skip as e:
            skipped += 1
            print("[ SKIP ] %s: %s" % (case.__name__, e), flush=True)
        except Exception:
            failed += 1
            traceback.print_exc()
            print("[ FAIL ] %s" % case.__name__, flush=True)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed == 0 and passed == 0 and skipped > 0:
        sys.exit(SKIP_EXIT)  # CTest reports the test as skipped
    sys.exit(0 if failed == 0 and passed > 0 else 1)


if __name__ == "__main__":
    main()
