"""Reading the test host's output lines from the real-client scripts: the
host runs as a child process, its stdout is read on a thread of its own, and
a script waits for the line it needs or fails with the lines seen so far."""
import queue
import subprocess
import sys
import threading


def fail(msg, lines=()):
    print("FAILED:", msg)
    for line in list(lines)[-40:]:
        print("   ", line)
    print("0 passed, 1 failed")
    sys.exit(1)


def reader(stream, q):
    for line in stream:
        q.put(line.rstrip("\n"))
    q.put(None)


def wait_for(q, prefix, seen, timeout=60):
    while True:
        try:
            line = q.get(timeout=timeout)
        except queue.Empty:
            fail("timed out waiting for " + prefix, seen)
        if line is None:
            fail("the host ended before " + prefix, seen)
        seen.append(line)
        if line.startswith(prefix):
            return line


def start_host(script):
    """Starts the host command given after "--" on the command line, with its
    output lines read into a queue. Returns the process, the queue and the
    list of lines seen so far, for wait_for."""
    if "--" not in sys.argv:
        fail("usage: %s -- HOST_COMMAND..." % script)
    host_cmd = sys.argv[sys.argv.index("--") + 1:]
    host = subprocess.Popen(host_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    q = queue.Queue()
    threading.Thread(target=reader, args=(host.stdout, q), daemon=True).start()
    return host, q, []


def finish_host(host, q, seen):
    """The script is done: the host's input ends, it says DONE and exits."""
    host.stdin.close()
    wait_for(q, "DONE", seen, timeout=120)
    host.wait(timeout=60)


def kill_host(host):
    """A host still running when the script stops (it failed) is killed."""
    if host.poll() is None:
        host.kill()
