#!/usr/bin/env python3
"""Local peers for the system test, on the host's loopback.

  peers.py udp-echo PORTFILE    echo every datagram back to its sender
  peers.py http PORTFILE        serve one fixed page on GET
  peers.py quic PORT            send one QUIC-shaped datagram, print the echo
  peers.py tcp-echo PORTFILE    echo every TCP connection's bytes back
  peers.py hold PORT GOFILE     open a connection, echo once, print "open",
                                wait for GOFILE, echo again, print "finished"
  peers.py record PORTFILE SERVERPORT OUTFILE
                                relay one connection to SERVERPORT and keep
                                what the client sent in OUTFILE
  peers.py replay SERVERPORT FILE
                                send FILE's bytes on a new connection, print
                                how many bytes came back before it closed

The servers bind port 0, write the port they got to PORTFILE and run until
they are killed; `quic` waits at most five seconds for its answer.
"""
import http.server
import os
import socket
import sys

PAGE = b"velnor system test page\n"


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, path)


def udp_echo(portfile):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    write_port(portfile, s.getsockname()[1])
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def http_page(portfile):
    server = http.server.HTTPServer(("127.0.0.1", 0), Page)
    write_port(portfile, server.server_address[1])
    server.serve_forever()


def quic(port):
    # Bit 0x40 is what the client's QUIC forward and the server's proxy key
    # on; the rest only has to come back unchanged.
    payload = bytes([0xC3]) + b"velnor-quic-probe" + bytes(range(64))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    for _ in range(5):
        s.sendto(payload, ("127.0.0.1", int(port)))
        try:
            data, _ = s.recvfrom(65535)
        except socket.timeout:
            continue
        print("echo ok" if data == payload else "echo differs")
        return 0 if data == payload else 1
    print("no echo")
    return 1


def tcp_echo(portfile):
    import threading

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    write_port(portfile, s.getsockname()[1])

    def serve(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data)

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def echo_once(c, data):
    c.sendall(data)
    got = b""
    while len(got) < len(data):
        part = c.recv(65536)
        if not part:
            break
        got += part
    return got == data


def hold(port, gofile):
    import time

    c = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    if not echo_once(c, b"before the stop"):
        print("first echo failed", flush=True)
        return 1
    print("open", flush=True)
    for _ in range(600):
        if os.path.exists(gofile):
            break
        time.sleep(0.1)
    ok = echo_once(c, b"after the stop began")
    c.close()
    print("finished" if ok else "second echo failed", flush=True)
    return 0 if ok else 1


def record(portfile, server_port, outfile):
    import threading

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    write_port(portfile, s.getsockname()[1])
    c, _ = s.accept()
    up = socket.create_connection(("127.0.0.1", int(server_port)), timeout=30)
    sent = []

    def down():
        while True:
            data = up.recv(65536)
            if not data:
                break
            c.sendall(data)
        c.close()

    t = threading.Thread(target=down, daemon=True)
    t.start()
    while True:
        data = c.recv(65536)
        if not data:
            break
        sent.append(data)
        up.sendall(data)
    up.shutdown(socket.SHUT_WR)
    t.join(30)
    with open(outfile, "wb") as f:
        f.write(b"".join(sent))
    return 0


def replay(server_port, infile):
    with open(infile, "rb") as f:
        data = f.read()
    c = socket.create_connection(("127.0.0.1", int(server_port)), timeout=5)
    c.sendall(data)
    got = 0
    try:
        while True:
            part = c.recv(65536)
            if not part:
                break
            got += len(part)
    except (socket.timeout, ConnectionResetError):
        pass
    print(got)
    return 0


if __name__ == "__main__":
    kind, arg = sys.argv[1], sys.argv[2]
    if kind == "udp-echo":
        udp_echo(arg)
    elif kind == "http":
        http_page(arg)
    elif kind == "quic":
        sys.exit(quic(arg))
    elif kind == "tcp-echo":
        tcp_echo(arg)
    elif kind == "hold":
        sys.exit(hold(arg, sys.argv[3]))
    elif kind == "record":
        sys.exit(record(arg, sys.argv[3], sys.argv[4]))
    elif kind == "replay":
        sys.exit(replay(arg, sys.argv[3]))
    else:
        sys.exit("unknown peer " + kind)
