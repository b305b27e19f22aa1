#!/usr/bin/env python3
"""A scripted game session from Debian's python3-websockets against the
plug-in in the test host, on framing that the basic client does not reach:

- a burst of 200 position updates on one connection: every one arrives, in
  order (the listener's x is the message's number);
- a message of exactly 65535 bytes, the largest the plug-in takes, then one
  byte more, which ends that connection (a new one is served);
- a fragmented message with a ping between its fragments: the ping is
  answered and the message is handled once, whole;
- the client offers compression, which the plug-in never agrees to.

    python_session.py -- HOST_COMMAND... serve MODULE
"""
import asyncio

import websockets

from host_lines import fail, finish_host, kill_host, start_host, wait_for

URI = "ws://127.0.0.1:17814"
BURST = 200


def position(n):
    return ('{"type":"positionUpdate","player":{"position":{"x":%d,"y":0,"z":0}},"voiceRange":15,'
            '"nearbyPlayers":[{"tsClientId":5,"distance":7.5}]}' % n)


def padded_whisper(add, size):
    head = '{"type":"whisperUpdate","add":[%d],"pad":"' % add
    return head + "x" * (size - len(head) - 2) + '"}'


async def connect():
    for _ in range(50):  # the host may still be starting under Wine
        try:
            return await websockets.connect(URI, ping_interval=None, open_timeout=20, max_size=None)
        except OSError:
            await asyncio.sleep(0.2)
    fail("could not connect to " + URI)


async def session():
    ws = await connect()
    if ws.response_headers.get("Sec-WebSocket-Extensions"):
        fail("the plug-in agreed to an extension: " + ws.response_headers["Sec-WebSocket-Extensions"])
    for n in range(BURST):
        await ws.send(position(n))
    await asyncio.wait_for(await ws.ping(b"burst"), 20)
    await ws.close(code=1000)

    ws = await connect()
    largest = padded_whisper(11, 65535)
    assert len(largest.encode()) == 65535
    await ws.send(largest)
    await asyncio.wait_for(await ws.ping(b"largest"), 20)
    await ws.send(padded_whisper(12, 65536))  # one byte too many: the connection ends
    try:
        await asyncio.wait_for(ws.wait_closed(), 20)
    except asyncio.TimeoutError:
        fail("a message of 65536 bytes did not end the connection")

    ws = await connect()

    async def parts():  # the pong comes back before the message is complete
        yield '{"type":"whisperUpdate",'
        await asyncio.wait_for(await ws.ping(b"between"), 20)
        yield '"add":[13,'
        yield '14]}'

    await ws.send(parts())
    await asyncio.wait_for(await ws.ping(b"fragments"), 20)
    await ws.close(code=1000)


def main():
    host, q, seen = start_host("python_session.py")
    try:
        wait_for(q, "READY", seen)
        asyncio.run(asyncio.wait_for(session(), 240))
        finish_host(host, q, seen)
    finally:
        kill_host(host)
    calls = [line[5:] for line in seen if line.startswith("CALL ")]
    listeners = [c for c in calls if c.startswith("systemset3DListenerAttributes")]
    want = ["systemset3DListenerAttributes(1, (%d, 0, 0), (0, 0, 1), (0, 1, 0))" % n for n in range(BURST)]
    if listeners != want:
        fail("the burst's listener calls differ (%d of %d)" % (len(listeners), BURST), seen)
    whispers = [c for c in calls if c.startswith("requestClientSetWhisperList")]
    want = [
        "requestClientSetWhisperList(1, 42, null, [11, 0], null)",  # the 65535-byte message
        "requestClientSetWhisperList(1, 42, null, [11, 13, 14, 0], null)",  # the fragmented message
        "requestClientSetWhisperList(1, 42, null, null, null)",  # the session's end
    ]
    if whispers != want:
        fail("whisper lists differ: %r" % whispers, seen)
    if host.returncode != 0:
        fail("host exited with %d" % host.returncode, seen)
    print("python3-websockets %s scripted session: %d host calls as expected" % (websockets.__version__, len(calls)))
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
