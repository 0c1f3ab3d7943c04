#!/usr/bin/env python3
"""Turns the samples that bench/e2e.sh collected into its Markdown table:
medians per figure and system, the velnor/baseline ratio and the target.

Input lines: "figure.system value" for samples, "name text" for run facts
(limit, rounds, run_s, tunnels, cores, date).
"""
import math
import statistics
import sys

# key, velnor key, baseline key, label, unit, target ratio, higher is better
ROWS = [
    ("bulk_up", "bulk_up.velnor", "bulk_up.baseline", "bulk upload, 1 TCP stream (iperf3)", "Mbit/s", 3.0, True),
    ("bulk_down", "bulk_down.velnor", "bulk_down.baseline", "bulk download, 1 TCP stream (iperf3 -R)", "Mbit/s", 3.0, True),
    ("http", "http.velnor", "http.baseline", "100 MiB HTTP download (curl)", "MiB/s", 3.0, True),
    ("close", "close.velnor", "close.baseline", "requests, new tunnel each (wrk, Connection: close)", "req/s", 0.8, True),
    ("reuse", "reuse.velnor", "close.baseline", "requests, new local connection each, client reuse pool", "req/s", 2.0, True),
    ("keepalive", "keepalive.velnor", "keepalive.baseline", "requests on kept-alive connections (wrk)", "req/s", 1.2, True),
    ("udp", "udp.velnor", "udp.baseline", "UDP relay, 1200-byte datagrams delivered (iperf3 -u)", "dgram/s", 1.5, True),
    ("quic", "quic.velnor", "udp.baseline", "QUIC proxy, 1200-byte datagrams delivered (iperf3 -u)", "dgram/s", 1.5, True),
    ("flood", "flood.velnor", "flood.baseline", "UDP relay, 1200-byte QUIC-shaped datagrams delivered (udp_flood)", "dgram/s", 1.5, True),
    ("flood_quic", "flood_quic.velnor", "flood.baseline", "QUIC proxy, 1200-byte QUIC-shaped datagrams delivered (udp_flood)", "dgram/s", 1.5, True),
    ("memory", "memory.velnor", "memory.baseline", "server memory per idle tunnel", "KiB", 1.0, False),
]


def parse(path):
    samples, facts = {}, {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition(" ")
            if "." in key:
                try:
                    v = float(value)
                except ValueError:
                    v = math.nan
                samples.setdefault(key, []).append(v)
            elif key:
                facts[key] = value
    return samples, facts


def median(values):
    good = [v for v in values or [] if not math.isnan(v)]
    return statistics.median(good) if good else None


def fmt(v, digits=None):
    if v is None:
        return "n/a"
    if digits is None:
        digits = 0 if abs(v) >= 100 else 2
    return f"{v:,.{digits}f}"


def main():
    samples, facts = parse(sys.argv[1])
    limit = float(facts.get("limit", "nan"))
    out = []
    out.append(f"Run of {facts.get('date', '?')} on {facts.get('cores', '?')} cores: "
               f"{facts.get('rounds', '?')} alternating rounds per figure, {facts.get('run_s', '?')} s per timed run, "
               f"{facts.get('tunnels', '?')} idle tunnels; medians.")
    out.append("")
    out.append("| figure | unit | velnor | baseline | velnor/baseline | target | met |")
    out.append("|---|---|---:|---:|---:|---|---|")
    for _, vk, bk, label, unit, target, higher in ROWS:
        v, b = median(samples.get(vk)), median(samples.get(bk))
        ratio = v / b if v is not None and b else None
        if ratio is None:
            met = "n/a"
        else:
            met = "yes" if (ratio >= target if higher else ratio <= target) else "NO"
        sign = "≥" if higher else "≤"
        out.append(f"| {label} | {unit} | {fmt(v)} | {fmt(b)} | {fmt(ratio, 2)} | {sign} {target} | {met} |")
    for direction, what in (("up", "upload (server opens)"), ("down", "download (server seals)")):
        v, b = median(samples.get(f"cpu_{direction}.velnor")), median(samples.get(f"cpu_{direction}.baseline"))
        vf = v / limit if v is not None else None
        bf = b / limit if b is not None else None
        ratio = v / b if v is not None and b else None
        met = "n/a" if vf is None else ("yes" if vf >= 0.5 else "NO")
        out.append(f"| server CPU efficiency, bulk {what}: bytes per CPU-second / raw AES-128-GCM limit | "
                   f"fraction | {fmt(vf, 2)} | {fmt(bf, 2)} | {fmt(ratio, 2)} | velnor ≥ 0.5 | {met} |")
    out.append("")
    out.append(f"Raw AES-128-GCM opening, 16383-byte messages, one core (the limit): {fmt(limit / 1048576)} MiB/s.")
    for direction in ("up", "down"):
        for system in ("velnor", "baseline"):
            v = median(samples.get(f"cpu_{direction}.{system}"))
            if v is not None:
                out.append(f"Server bytes per CPU-second, bulk {direction}, {system}: {fmt(v / 1048576)} MiB/s.")
    print("\n".join(out))


if __name__ == "__main__":
    main()
