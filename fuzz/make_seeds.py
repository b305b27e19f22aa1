#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora, fuzz/corpus/<target>/, from the
rows of the unit tests' tables: the handshake and frame tables of
tests/test_websocket.cpp, every message literal of tests/test_voice.cpp, and
the worked filter values of the filter bank. Run it again after a table
changes; the files are committed.

    fuzz/make_seeds.py
"""
import hashlib
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RFC_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    digest = hashlib.sha1(data).hexdigest()[:12]
    with open(os.path.join(d, "%s-%s" % (name, digest)), "wb") as f:
        f.write(data)


def chunked(plan, stream):
    """The WebSocket targets' input: byte 0 is the number of chunk sizes, then
    the sizes, then the stream."""
    return bytes([len(plan)]) + bytes(plan) + stream


# Chunk plans: as asked, byte by byte, 7-byte pieces, an uneven cycle.
PLANS = {"whole": [], "bytes": [1], "sevens": [7], "uneven": [3, 1, 200, 2]}


def request(key_line):
    return (b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\n" + key_line + b"Sec-WebSocket-Version: 13\r\n\r\n")


def frame(opcode, payload, masked=True, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    m = 0x80 if masked else 0
    if n <= 125:
        head += bytes([m | n])
    elif n <= 65535:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = bytes([0x37, 0xFA, 0x21, 0x3D])
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


def handshake_seeds():
    key = b"Sec-WebSocket-Key: "
    rows = {
        "standard": request(key + RFC_KEY + b"\r\n"),
        "lower-case-name": request(b"sec-websocket-key: " + RFC_KEY + b"\r\n"),
        "no-blank": request(b"Sec-WebSocket-Key:" + RFC_KEY + b"\r\n"),
        "two-blanks": request(b"Sec-WebSocket-Key:  " + RFC_KEY + b"\r\n"),
        "trailing-blanks": request(key + RFC_KEY + b"  \r\n"),
        "empty-key": request(key + b"\r\n"),
        "key-127": request(key + b"k" * 127 + b"\r\n"),
        "key-128": request(key + b"k" * 128 + b"\r\n"),
        "marker-in-other-header": request(b"X-Note: Sec-WebSocket-Key: abc\r\n" + key + RFC_KEY + b"\r\n"),
        "nul-before-key": request(b"X-Nul: a\0b\r\n" + key + RFC_KEY + b"\r\n"),
        "post-no-upgrade": b"POST /x HTTP/1.0\r\n" + key + RFC_KEY + b"\r\n\r\n",
        "no-key": request(b""),
        "headers-over-4095": request(key + RFC_KEY + b"\r\nX-Fill: " + b"f" * 4096 + b"\r\n"),
        "cut-mid-key": b"GET / HTTP/1.1\r\nSec-WebSocket-Key: abc",
        "with-first-frame": request(key + RFC_KEY + b"\r\n") + frame(1, b'{"type":"audioFilter"}'),
        "origin-game-page": request(key + RFC_KEY + b"\r\nOrigin: https://cfx-nui-qem-voice\r\n"),
        "origin-nui": request(key + RFC_KEY + b"\r\nOrigin: nui://qem-voice\r\n"),
        "origin-localhost-port": request(key + RFC_KEY + b"\r\nOrigin: http://localhost:5173\r\n"),
        "origin-attacker": request(key + RFC_KEY + b"\r\nOrigin: https://attacker.example\r\n"),
        "origin-null": request(key + RFC_KEY + b"\r\norigin: null\r\n"),
        "origin-twice": request(key + RFC_KEY + b"\r\nOrigin: nui://a\r\nOrigin: nui://a\r\n"),
        "origin-look-alike": request(key + RFC_KEY + b"\r\nOrigin: http://localhost.attacker.example\r\n"),
        "origin-refused-with-frame": request(key + RFC_KEY + b"\r\nOrigin: null\r\n") + frame(1, b"x"),
    }
    for name, stream in rows.items():
        for plan_name, plan in PLANS.items():
            if plan_name == "bytes" and len(stream) > 600:
                continue
            write("fuzz_handshake", "%s-%s" % (name, plan_name), chunked(plan, stream))


def frame_seeds():
    a = b"a" * 65535
    rows = {
        "masked-hello": bytes([0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58]),
        "masked-abc": frame(1, b"abc"),
        "unmasked-abc": frame(1, b"abc", masked=False),
        "empty-text": frame(1, b""),
        "16-bit-small": bytes([0x81, 126, 0, 5]) + b"hello",
        "16-bit-65535": frame(1, a),
        "64-bit-65535": bytes([0x81, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF]) + a,
        "64-bit-65536": bytes([0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0]),
        "64-bit-2^63": bytes([0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4]),
        "nul-inside": frame(1, b"a\0b"),
        "ping": frame(9, b"abc"),
        "empty-ping": frame(9, b""),
        "ping-125": frame(9, b"p" * 125),
        "ping-200": frame(9, b"p" * 200),
        "close-status-reason": frame(8, b"\x03\xe9going"),
        "close-empty": frame(8, b""),
        "dropped-kinds": frame(2, b"bin") + frame(0xA, b"pong") + frame(0, b"cont") + frame(1, b"text"),
        "fragmented": frame(1, b"first ", fin=False) + frame(0, b"second"),
        "fragments-ping-between": frame(1, b"a", fin=False) + frame(9, b"p") + frame(0, b"b", fin=False)
        + frame(0xA, b"") + frame(0, b"c"),
        "fragments-errors": frame(0, b"orphan") + frame(1, b"unfinished", fin=False) + frame(1, b"new")
        + frame(1, b"x", fin=False) + frame(2, b"bin", fin=False) + frame(0, b"bin end") + frame(1, b"y"),
        "fragments-limit": frame(1, a[:32768], fin=False) + frame(0, a[32768:]),
        "fragments-over-limit": frame(1, a, fin=False) + frame(0, b"x", fin=False) + frame(0, b"y") + frame(1, b"next"),
        "text-300": frame(1, b"x" * 300),
        "half-header": bytes([0x81]),
        "half-16-bit-length": bytes([0x81, 126, 0]),
        "half-mask": bytes([0x81, 0x85, 1, 2]),
        "short-payload": bytes([0x81, 0x05]) + b"ab",
        "16-bit-short-payload": bytes([0x81, 126, 0x10, 0x00]) + b"xy",
        "session": frame(1, b'{"type":"audioFilter","clientId":12,"filter":"radio"}') + frame(9, b"sync")
        + frame(1, b'{"type":"whisperUpdate","add":[5,6,7],"remove":[]}') + frame(8, b"\x03\xe8"),
    }
    for name, stream in rows.items():
        for plan_name, plan in PLANS.items():
            if (plan_name == "bytes" and len(stream) > 600) or (plan_name != "whole" and len(stream) > 4096):
                continue
            write("fuzz_frames", "%s-%s" % (name, plan_name), chunked(plan, stream))


def raw_literals(path):
    """Every R"(...)" literal of a test file, adjacent ones joined."""
    text = open(path, encoding="utf-8").read()
    out = []
    for m in re.finditer(r'(?:R"\((.*?)\)"\s*)+', text, re.S):
        parts = re.findall(r'R"\((.*?)\)"', m.group(0), re.S)
        out.append("".join(parts).encode())
    return out


def voice_seeds():
    player = b'"player":{"position":{"x":1,"y":2,"z":3},"direction":{"x":0.5,"y":-1,"z":0.25}}'
    for i, lit in enumerate(raw_literals(os.path.join(ROOT, "tests", "test_voice.cpp"))):
        if b'"type"' in lit:
            msg = lit
        elif lit.startswith(b","):  # a whisper row's lists
            msg = b'{"type":"whisperUpdate"' + lit + b"}"
        elif lit.startswith(b'{"tsClientId'):  # a position row's players
            msg = (b'{"type":"positionUpdate",' + player + b',"voiceRange":15,"nearbyPlayers":[' + lit + b"]}")
        elif lit.startswith(b'"player"'):
            msg = b'{"type":"positionUpdate",' + lit + b',"nearbyPlayers":[{"tsClientId":5}]}'
        else:  # a scanner row
            msg = lit
        write("fuzz_voice", "test-voice-%03d" % i, msg)
    # The README's session, and a few messages in one session.
    session = [
        b'{"type":"positionUpdate","player":{"position":{"x":100.0,"y":200.0,"z":30.0},"direction":'
        b'{"x":0.0,"y":1.0,"z":0.0},"isInVehicle":false},"voiceRange":15.0,"nearbyPlayers":[{"tsClientId"'
        b':5,"x":107.5,"y":200.0,"z":30.0,"distance":7.5,"muffled":false,"isInVehicle":false}]}',
        b'{"type":"whisperUpdate","add":[12,40],"remove":[7]}',
        b'{"type":"audioFilter","clientId":12,"filter":"radio"}',
    ]
    write("fuzz_voice", "readme-session", b"\0".join(session))
    # A gated page's session: hello with the gate, a placement, a set let
    # through, and a hello without the gate.
    gated = [
        b'{"type":"hello","protocol":1,"gate":true}',
        session[0],
        b'{"type":"letThrough","clients":[12,40]}',
        b'{"type":"letThrough","clients":[]}',
        b'{"type":"hello","protocol":1}',
        b'{"type":"letThrough","clients":[5]}',
    ]
    write("fuzz_voice", "gated-session", b"\0".join(gated))
    write("fuzz_voice", "whisper-full", b'{"type":"whisperUpdate","add":[' +
          b",".join(str(i).encode() for i in range(1, 80)) + b'],"remove":[3,70]}')
    write("fuzz_voice", "numbers", b'{"type":"positionUpdate","player":{"position":{"x":' + b"9" * 400 +
          b',"y":nan,"z":-inf}},"voiceRange":1e999,"nearbyPlayers":[{"tsClientId":' + b"7" * 400 +
          b',"distance":inf,"muffled":true},{"tsClientId":3,"distance":nan}]}')


def outbound_seeds():
    """Command messages of fuzz_outbound: hello-like subscribes, bursts of
    events that overflow the queue, states, frames; slow and stalled
    sockets (255: not ready)."""
    state = b'{"type":"state","session":true}'
    text = lambda b: frame(1, b)
    burst = text(b"S" + state) + text(b"E\x50") + text(b"T" + state[:-1] + b',"n":2}') + frame(9, b"p")
    for name, plan in list(PLANS.items()) + [("stalled", [255, 3, 255, 255, 40]), ("slow", [1, 255])]:
        write("fuzz_outbound", "burst-" + name, chunked(plan, burst))
    write("fuzz_outbound", "before-hello", chunked([], text(b"E\x01") + text(b"T" + state) + text(b"S" + state)
                                                  + text(b"E\x02")))
    write("fuzz_outbound", "frames", chunked([255, 100], text(b"S" + state) + text(b"F\x01\x00")
                                            + text(b"F\xff\xff") + text(b"F\x00\x05") + text(b"E\xff")
                                            + frame(8, b"\x03\xe8")))


def audio_seeds():
    def block(client, channels, frames, pattern, samples=()):
        return (bytes([4]) + struct.pack("<H", client) + bytes([(channels + 3) % 12]) +
                struct.pack("<H", frames + 4) + bytes([pattern]) +
                b"".join(struct.pack("<h", s) for s in samples))

    def level(client, index):
        return bytes([2]) + struct.pack("<H", client) + bytes([index])

    # Level indices: 0 none, 1 light, 2 muffled, 3 vehicle, 4 radio, 5.. out of range.
    write("fuzz_audio_filter", "muffled-10000", level(5, 2) + block(5, 1, 4, 2))
    write("fuzz_audio_filter", "radio-10000", level(5, 4) + block(5, 1, 4, 2))
    write("fuzz_audio_filter", "radio-clamp", level(5, 4) + block(5, 1, 3, 0, [32767] * 3)
          + block(5, 1, 3, 0, [-32768] * 3))
    write("fuzz_audio_filter", "shared-slot", level(517, 4) + block(5, 1, 4, 2))
    write("fuzz_audio_filter", "stereo", level(5, 2) + block(5, 2, 1, 0, [10000, 0]))
    write("fuzz_audio_filter", "six-channels", level(5, 3) + block(5, 6, 8, 3))
    write("fuzz_audio_filter", "level-change", level(5, 2) + block(5, 1, 4, 2) + level(5, 3) + block(5, 1, 4, 2))
    write("fuzz_audio_filter", "no-frames", level(5, 4) + block(5, 1, 0, 2) + block(5, 0, -4, 2))
    write("fuzz_audio_filter", "reset", level(5, 4) + block(5, 1, 4, 2) + bytes([0]) + block(5, 1, 4, 2)
          + bytes([1]) + block(5, 2, 4, 1))
    write("fuzz_audio_filter", "out-of-range-level", level(9, 5) + block(9, 1, 960, 3) + level(9, 8)
          + block(9, 2, 960, 1))


def number_seeds():
    forms = [b"0", b"-0", b" \t+7.25x", b".5", b"5.", b"1e", b"1e+", b"1E3", b"0.1", b"9007199254740993",
             b"1.7976931348623159e308", b"4.9e-324", b"1e400", b"-1e-400", b"1" + b"0" * 400,
             b"0." + b"0" * 400 + b"1e400", b"0x1p3", b"0X1.8P1", b"-0x.8p1", b"0x1p", b"0x", b"0xg",
             b"0x1.00000000000018p0", b"0x1p-1075", b"inf", b"-Infinity", b"infinit", b"nan", b"-NaN(abc_1)",
             b"nan(", b"", b"-", b"+-1", b"e5", b"1,5",
             # Numbers as a game's page writes them, and the long and edge forms behind them.
             b"-988.0440063476562", b"-0.9553632140159607", b"-4.371138828673793e-8", b"1.0000000200408773e+21",
             b"0." + b"1234567890" * 80, b"9" * 800 + b"e-800", b"2.4703282292062327e-324",
             b"2.2250738585072011e-308", b"1.797693134862315808e308"]
    for i, form in enumerate(forms):
        write("fuzz_number", "form-%02d" % i, form)


if __name__ == "__main__":
    handshake_seeds()
    frame_seeds()
    voice_seeds()
    outbound_seeds()
    audio_seeds()
    number_seeds()
