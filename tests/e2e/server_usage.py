"""What a running server holds: its open descriptors and its threads, and a wait until they are
back at an expected count."""
import time

from conftest import WAIT, tsan_thread_to_come


def usage(server):
    return len(server.descriptors()), server.threads()


def settled(read, want):
    """Reads until the value is `want` (or the wait is over) and returns the last reading."""
    deadline = time.monotonic() + WAIT
    while read() != want and time.monotonic() < deadline:
        time.sleep(0.05)
    return read()


def idle_usage(server):
    """The usage of the server with no connection, taken before its first session: what it must
    come back to once every session has gone."""
    fds, threads = usage(server)
    return fds, threads + tsan_thread_to_come(threads)
