#!/usr/bin/env python3
"""A real third-party WebSocket client (Debian's python3-websockets) against
the plug-in running in the test host.

    python_client.py -- HOST_COMMAND... serve MODULE

Starts the host, connects as a game client would, sends a scripted session,
a ping and a close, and checks the host calls that the plug-in made."""
import asyncio

import websockets

from host_lines import fail, start_host, wait_for

URI = "ws://127.0.0.1:17814"
POSITION = ('{"type":"positionUpdate","player":{"position":{"x":100.0,"y":200.0,"z":30.0},'
            '"direction":{"x":0.0,"y":1.0,"z":0.0}},"voiceRange":15.0,"nearbyPlayers":['
            '{"tsClientId":5,"x":107.5,"y":200.0,"z":30.0,"distance":7.5,"muffled":false}]}')
WANT = [
    "CALL systemset3DListenerAttributes(1, (100, 30, 200), (0, 0, 1), (0, 1, 0))",
    "CALL channelset3DAttributes(1, 5, (107.5, 30, 200))",
    "CALL setClientVolumeModifier(1, 5, -10)",
    "CALL getClientID(1)",
    "CALL requestClientSetWhisperList(1, 42, null, [5, 9, 0], null)",
]


async def session():
    # The host may still be setting up under Wine: retry the connect briefly.
    for attempt in range(50):
        try:
            ws = await websockets.connect(URI, ping_interval=None, open_timeout=20)
            break
        except OSError:
            await asyncio.sleep(0.2)
    else:
        fail("could not connect to " + URI)
    await ws.send('{"type":"audioFilter","clientId":12,"filter":"radio"}')
    await ws.send(POSITION)
    await ws.send('{"type":"whisperUpdate","add":[5,9],"remove":[]}')
    pong = await ws.ping(b"keep-alive")
    await asyncio.wait_for(pong, 20)  # the pong must carry the ping's payload
    await ws.close(code=1000)
    if ws.close_code != 1000:
        fail("close answered with %r instead of 1000" % ws.close_code)


def main():
    host, q, seen = start_host("python_client.py")
    try:
        wait_for(q, "READY", seen)
        asyncio.run(asyncio.wait_for(session(), 120))
        host.stdin.write("talk 12 10000 10000 10000 10000\n")
        host.stdin.flush()
        talk = wait_for(q, "TALK", seen)
        if talk != "TALK 12 3527 5926 7520 8542":
            fail("radio filter gave " + talk, seen)
        host.stdin.close()
        wait_for(q, "DONE", seen)
        host.wait(timeout=60)
    finally:
        if host.poll() is None:
            host.kill()
    calls = [line for line in seen if line.startswith("CALL ")]
    start = calls.index(WANT[0]) if WANT[0] in calls else -1
    if start < 0 or calls[start:start + len(WANT)] != WANT:
        fail("host calls differ; want:", WANT + ["got:"] + calls)
    if host.returncode != 0:
        fail("host exited with %d" % host.returncode, seen)
    print("python3-websockets %s session: host calls as expected" % websockets.__version__)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
