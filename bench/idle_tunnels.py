#!/usr/bin/env python3
"""Opens many kept-alive HTTP connections through a local port forward and
holds them idle, so that the proxy server behind the forward carries that many
established tunnels. Each connection sends one request and reads the whole
response, which proves that its tunnel reaches the HTTP server; then it stays
open without traffic.

Usage: idle_tunnels.py HOST PORT COUNT PATH
Prints "ready N" once N connections hold a complete response (or "failed ..."
and exits 1), then holds them until SIGTERM or SIGINT. Everything is bounded:
a connection attempt counts as failed after 30 s, the whole set-up after
180 s, the holding after 600 s.
"""
import selectors
import signal
import socket
import sys
import time

MAX_IN_FLIGHT = 64
SETUP_LIMIT_S = 180
HOLD_LIMIT_S = 600
CONNECT_LIMIT_S = 30


def response_complete(data):
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    length = None
    for line in data[:head_end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return length is not None and len(data) >= head_end + 4 + length


def main():
    host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    started = done = failed = 0
    held = []
    deadline = time.monotonic() + SETUP_LIMIT_S
    while done + failed < count:
        now = time.monotonic()
        if now > deadline:
            print(f"failed: set-up took longer than {SETUP_LIMIT_S} s ({done} ready)", flush=True)
            return 1
        while started < count and started - done - failed < MAX_IN_FLIGHT:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((host, port))
            sel.register(s, selectors.EVENT_WRITE, {"buf": b"", "sent": False, "since": now})
            started += 1
        for key, _ in sel.select(timeout=1.0):
            s, st = key.fileobj, key.data
            try:
                if not st["sent"]:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, "connect")
                    s.sendall(request)
                    st["sent"] = True
                    sel.modify(s, selectors.EVENT_READ, st)
                    continue
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed before the response ended")
                st["buf"] += chunk
                if response_complete(st["buf"]):
                    sel.unregister(s)
                    held.append(s)
                    done += 1
            except OSError:
                sel.unregister(s)
                s.close()
                failed += 1
        for key in list(sel.get_map().values()):
            if now - key.data["since"] > CONNECT_LIMIT_S:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                failed += 1
    if failed:
        print(f"failed: {failed} of {count} connections", flush=True)
        return 1
    print(f"ready {done}", flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    end = time.monotonic() + HOLD_LIMIT_S
    while not stop and time.monotonic() < end:
        time.sleep(0.2)
    for s in held:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
