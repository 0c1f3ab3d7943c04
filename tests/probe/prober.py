#!/usr/bin/env python3
"""Active prober: sends the same probes to velnor-server and to a real nginx
and compares what each connection gets back.

With `fallback` (the default run) velnor-server hands connections that do not
authenticate to the nginx that the probes are compared against, and every
probe must meet the same reaction from both: the same bytes back (HTTP dates
and TLS randomness aside), ended the same way (FIN, reset, or still open when
the prober gives up). With --drain there is no nginx behind velnor-server:
every probe must end alike (no bytes, a FIN at the handshake deadline).

Probes: random bytes of lengths around every threshold of the server's
first-read handling, empty connections (open, and half-closed), HTTP requests
(whole, the upgrade's shape without a stream, a slow sender), a real TLS
ClientHello, and a recorded legitimate first message replayed identically,
with one byte changed at several offsets, and cut short. Afterwards a real
velnor-client must still get its pong through the server.

All traffic stays on 127.0.0.1. Usage:
  prober.py --build BUILD_DIR --obfs off|http|tls [--drain]
"""
import argparse
import os
import random
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

PSK = "probe-test-key-0123456789abcdef"
# Longest a prober waits for a reaction before calling it silence; with
# --drain it must outlast the handshake deadline.
HOLD_S = 1.5
DRAIN_HOLD_S = 14.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Nginx:
    """nginx-light on two loopback ports: plain HTTP, and TLS with a
    self-signed certificate made here."""

    def __init__(self, work):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "logs"))
        self.http_port = free_port()
        self.tls_port = free_port()
        key = os.path.join(self.dir, "key.pem")
        cert = os.path.join(self.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=www.example.test"],
                       check=True, capture_output=True)
        temp = "".join(f"{name}_temp_path {self.dir}/{name};\n" for name in ("client_body", "proxy", "fastcgi"))
        conf = f"""
daemon off;
master_process off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    {temp}
    server {{
        listen 127.0.0.1:{self.http_port};
        location / {{ return 200 "hello from the web site\\n"; }}
    }}
    server {{
        listen 127.0.0.1:{self.tls_port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{ return 200 "hello from the web site\\n"; }}
    }}
}}
"""
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", path], stderr=subprocess.PIPE)
        if not wait_port(self.http_port, self.proc) or not wait_port(self.tls_port, self.proc):
            raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode(errors="replace"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Velnor:
    def __init__(self, build, work, name, obfs, extra):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.port = free_port()
        path = os.path.join(self.dir, "velnor-server.conf")
        with open(path, "w") as f:
            f.write(f"[velnor-server]\nlisten = 127.0.0.1:{self.port}\npsk = {PSK}\nobfs = {obfs}\n")
            f.write("".join(line + "\n" for line in extra))
        os.chmod(path, 0o600)
        self.log = open(os.path.join(self.dir, "stderr.log"), "w+")
        self.proc = subprocess.Popen([os.path.join(build, "velnor-server"), "-c", path], stderr=self.log,
                                     cwd=self.dir)
        if not wait_port(self.port, self.proc):
            self.log.seek(0)
            raise RuntimeError("velnor-server did not start:\n" + self.log.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


def ping(build, work, port, obfs, relay_to=None):
    """velnor-client --ping against `port`: its exit status."""
    path = os.path.join(work, f"client-{port}-{obfs}.conf")
    with open(path, "w") as f:
        f.write(f"[velnor-client]\nserver = 127.0.0.1:{port}\npsk = {PSK}\nobfs = {obfs}\n")
    os.chmod(path, 0o600)
    return subprocess.run([os.path.join(build, "velnor-client"), "-c", path, "--ping"], capture_output=True,
                          timeout=30).returncode


def record_first_message(build, work, server_port, obfs):
    """What a real velnor-client sends on a ping tunnel, recorded by a relay
    in front of the server."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    recorded = bytearray()

    def relay():
        client, _ = listener.accept()
        upstream = socket.create_connection(("127.0.0.1", server_port))
        socks = [client, upstream]
        end = time.monotonic() + 10
        while socks and time.monotonic() < end:
            ready, _, _ = select.select(socks, [], [], 0.2)
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    socks = []
                    break
                if s is client:
                    recorded.extend(data)
                    upstream.sendall(data)
                else:
                    client.sendall(data)
        client.close()
        upstream.close()

    t = threading.Thread(target=relay)
    t.start()
    status = ping(build, work, port, obfs)
    t.join()
    listener.close()
    if status != 0 or not recorded:
        raise RuntimeError(f"could not record a client's first message (ping status {status})")
    return bytes(recorded)


def client_hello():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="www.example.test")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def make_probes(first_message, seed):
    """(name, steps): a step is bytes to send, a float to sleep, or None to
    half-close."""
    rng = random.Random(seed)
    probes = [("empty", []), ("empty, half-closed", [None])]
    # Every threshold of the first-read handling: the salt, the key proof,
    # the TLS ticket offset, the smallest first message.
    for n in (1, 2, 3, 4, 10, 15, 16, 17, 22, 23, 38, 39, 40, 100, 141, 142, 143, 200, 313, 314, 315, 600,
              1000, 1460, 4000, 10000):
        probes.append((f"random {n}", [rng.randbytes(n)]))
        probes.append((f"random {n} around", [rng.randbytes(max(1, n + rng.randint(-3, 3)))]))
    probes.append(("random 400 then half-close", [rng.randbytes(400), None]))
    probes += [
        ("GET HTTP/1.0", [b"GET / HTTP/1.0\r\n\r\n"]),
        ("GET HTTP/1.1", [b"GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n"]),
        ("GET HTTP/1.1 keep-alive twice", [b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0.2,
                                           b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n"]),
        ("upgrade without a stream", [b"POST / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 400\r\n\r\n"
                                      + rng.randbytes(400)]),
        ("slow sender", [b"GET / HT", 0.3, b"TP/1.1\r\nHost: a\r\n", 0.3, b"\r\n"]),
        ("request line only", [b"GET / HTTP/1.1\r\n"]),
        ("TLS ClientHello", [client_hello()]),
    ]
    hello = client_hello()
    probes.append(("TLS ClientHello, slow", [hello[:60], 0.3, hello[60:]]))
    m = first_message
    probes.append(("replay", [m]))
    for off in (0, 10, 16, 20, 39, 100, 300, len(m) // 2, len(m) - 1):
        if off < len(m):
            altered = bytearray(m)
            altered[off] ^= 0x41
            probes.append((f"replay altered at {off}", [bytes(altered)]))
    for cut in (20, 39, 200, 320, len(m) - 10):
        if 0 < cut < len(m):
            probes.append((f"replay cut at {cut}", [m[:cut]]))
    probes.append(("replay twice", [m + m]))
    return probes


def run_probe(port, steps, hold):
    """The reaction: (bytes back, how it ended: FIN, RST or SILENCE, seconds)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    data = bytearray()
    end = None
    try:
        for step in steps:
            if step is None:
                s.shutdown(socket.SHUT_WR)
            elif isinstance(step, float):
                time.sleep(step)
            elif step:
                try:
                    s.sendall(step)
                except (BrokenPipeError, ConnectionResetError):
                    end = "RST"
                    break
        deadline = time.monotonic() + hold
        while end is None:
            left = deadline - time.monotonic()
            if left <= 0:
                end = "SILENCE"
                break
            ready, _, _ = select.select([s], [], [], left)
            if not ready:
                continue
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                end = "RST"
                break
            if not chunk:
                end = "FIN"
                break
            data.extend(chunk)
    finally:
        s.close()
    return bytes(data), end, time.monotonic() - start


def normalise(data):
    """What must match: HTTP responses without their Date, TLS as its record
    types and lengths (the bytes carry fresh randomness each time)."""
    if data[:1] in (b"\x14", b"\x15", b"\x16", b"\x17") and data[1:2] == b"\x03":
        records, at = [], 0
        while at + 5 <= len(data):
            length = int.from_bytes(data[at + 3:at + 5], "big")
            records.append((data[at], length))
            at += 5 + length
        return ("tls", tuple(records), len(data) - at)
    lines = [line for line in data.split(b"\r\n") if not line.lower().startswith(b"date:")]
    return ("raw", b"\r\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--obfs", choices=("off", "http", "tls"), required=True)
    ap.add_argument("--drain", action="store_true")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if shutil.which("nginx") is None and not args.drain:
        print("nginx is not installed (scripts/deps.sh installs nginx-light)")
        return 77
    print(f"seed {args.seed}")
    work = tempfile.mkdtemp(prefix="velnor-prober-")
    nginx = None
    velnor = None
    failures = []
    try:
        if args.drain:
            velnor = Velnor(args.build, work, "velnor", args.obfs, ["on-auth-failure = drain"])
        else:
            nginx = Nginx(work)
            web_port = nginx.tls_port if args.obfs == "tls" else nginx.http_port
            velnor = Velnor(args.build, work, "velnor", args.obfs,
                            [f"fallback = 127.0.0.1:{web_port}", "on-auth-failure = drain"])
        first = record_first_message(args.build, work, velnor.port, args.obfs)
        probes = make_probes(first, args.seed)
        hold = DRAIN_HOLD_S if args.drain else HOLD_S
        # Every probe at once, so that the run lasts one hold, not one per probe.
        with ThreadPoolExecutor(max_workers=2 * len(probes)) as pool:
            mine = {name: pool.submit(run_probe, velnor.port, steps, hold) for name, steps in probes}
            theirs = {} if args.drain else {
                name: pool.submit(run_probe, web_port, steps, hold) for name, steps in probes}
            for name, _ in probes:
                data, end, seconds = mine[name].result()
                if args.drain:
                    ok = data == b"" and end == "FIN" and 9.0 <= seconds <= 13.0
                    print(f"{'ok  ' if ok else 'DIFF'} {name:32} velnor: {len(data)} bytes, {end} "
                          f"after {seconds:.2f} s")
                    if not ok:
                        failures.append(name)
                    continue
                wdata, wend, wseconds = theirs[name].result()
                ok = end == wend and normalise(data) == normalise(wdata)
                print(f"{'ok  ' if ok else 'DIFF'} {name:32} velnor: {len(data):5} bytes, {end:7} "
                      f"{seconds:.3f} s | nginx: {len(wdata):5} bytes, {wend:7} {wseconds:.3f} s")
                if not ok:
                    failures.append(name)
        # The UDP side on the same port: junk init datagrams meet the same
        # silence as nothing at all.
        rng = random.Random(args.seed)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            for n in (1, 16, 59, 60, 61, 200, 1200):
                u.sendto(rng.randbytes(n), ("127.0.0.1", velnor.port))
            ready, _, _ = select.select([u], [], [], 1.0)
            print(f"{'DIFF' if ready else 'ok  '} UDP junk datagrams: {'an answer' if ready else 'silence'}")
            if ready:
                failures.append("UDP junk")
        # A client with the key still gets through, after all of that.
        status = ping(args.build, work, velnor.port, args.obfs)
        print(f"{'ok  ' if status == 0 else 'DIFF'} velnor-client --ping: exit status {status}")
        if status != 0:
            failures.append("legitimate client")
    finally:
        if velnor is not None:
            velnor.stop()
        if nginx is not None:
            nginx.stop()
    passed = len(probes) + 2 - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    if failures:
        print("different: " + ", ".join(failures))
        print(f"server log kept in {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
