#!/usr/bin/env python3
"""Turns the samples that bench/e2e.sh collected into its Markdown table:
medians (with the range when there is more than one sample) per figure, for
the traffic through velnor and for the same traffic sent directly, and the
velnor/direct ratio: the share of the direct rate that is left once the
traffic goes through the encrypted tunnel.

Input lines: "figure.system value" for samples, "name text" for run facts
(limit, rounds, run_s, tunnels, cores, loads, date).
"""
import math
import statistics
import sys

# label, unit, velnor key, direct key (None: velnor's figure alone)
ROWS = [
    ("bulk upload, 1 TCP stream (iperf3)", "Mbit/s", "bulk_up.velnor", "bulk_up.direct"),
    ("bulk download, 1 TCP stream (iperf3 -R)", "Mbit/s", "bulk_down.velnor", "bulk_down.direct"),
    ("100 MiB HTTP download (curl)", "MiB/s", "http.velnor", "http.direct"),
    ("requests, new tunnel each (wrk, Connection: close)", "req/s", "close.velnor", "close.direct"),
    ("requests, new local connection each, client reuse pool", "req/s", "reuse.velnor", "close.direct"),
    ("requests on kept-alive connections (wrk)", "req/s", "keepalive.velnor", "keepalive.direct"),
    ("UDP relay, 1200-byte datagrams delivered (iperf3 -u)", "dgram/s", "udp.velnor", "udp.direct"),
    ("QUIC proxy, 1200-byte datagrams delivered (iperf3 -u)", "dgram/s", "quic.velnor", "udp.direct"),
    ("UDP relay, 1200-byte QUIC-shaped datagrams delivered (udp_flood)", "dgram/s", "flood.velnor", "flood.direct"),
    ("QUIC proxy, 1200-byte QUIC-shaped datagrams delivered (udp_flood)", "dgram/s", "flood_quic.velnor",
     "flood.direct"),
    ("server memory per idle tunnel", "KiB", "memory.velnor", None),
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


def good(values):
    return [v for v in values or [] if not math.isnan(v)]


def median(values):
    values = good(values)
    return statistics.median(values) if values else None


def fmt(v, digits=None):
    if v is None:
        return "n/a"
    if digits is None:
        digits = 0 if abs(v) >= 100 else 2
    return f"{v:,.{digits}f}"


def cell(values, scale=1.0, digits=None):
    """Median, and the range of the samples when there are several; failed
    runs are counted so that a median of fewer samples shows as such."""
    failed = len(values or []) - len(good(values))
    values = [v * scale for v in good(values)]
    if not values:
        return "n/a" + (f" ({failed} failed)" if failed else "")
    text = fmt(statistics.median(values), digits)
    if len(values) > 1:
        text += f" ({fmt(min(values), digits)}–{fmt(max(values), digits)})"
    return text + (f", {failed} failed" if failed else "")


def main():
    samples, facts = parse(sys.argv[1])
    limit = float(facts.get("limit", "nan"))
    loads = facts.get("loads", "").split()
    out = []
    out.append(f"Run of {facts.get('date', '?')} on {facts.get('cores', '?')} cores: "
               f"{facts.get('rounds', '?')} alternating rounds per figure, {facts.get('run_s', '?')} s per timed run, "
               f"{facts.get('tunnels', '?')} idle tunnels; medians, with the range of the rounds in brackets.")
    if loads:
        out.append(f"1-minute load average at the start of each round: {', '.join(loads[:-1])}; "
                   f"after the last measurement: {loads[-1]}.")
    out.append("")
    out.append("| figure | unit | velnor | direct | velnor/direct |")
    out.append("|---|---|---:|---:|---:|")
    for label, unit, vk, dk in ROWS:
        v = median(samples.get(vk))
        if dk is None:
            out.append(f"| {label} | {unit} | {cell(samples.get(vk))} | — | — |")
            continue
        d = median(samples.get(dk))
        ratio = v / d if v is not None and d else None
        out.append(f"| {label} | {unit} | {cell(samples.get(vk))} | {cell(samples.get(dk))} | {fmt(ratio, 2)} |")
    for direction, what in (("up", "upload (server opens)"), ("down", "download (server seals)")):
        values = samples.get(f"cpu_{direction}.velnor")
        scale = 1 / limit if limit > 0 else math.nan
        out.append(f"| server CPU efficiency, bulk {what}: bytes per CPU-second / raw AES-128-GCM rate | "
                   f"fraction | {cell(values, scale, 2)} | — | — |")
    out.append("")
    out.append(f"Raw AES-128-GCM opening, 16383-byte messages, one core: {fmt(limit / 1048576)} MiB/s.")
    for direction in ("up", "down"):
        v = median(samples.get(f"cpu_{direction}.velnor"))
        if v is not None:
            out.append(f"velnor-server bytes per CPU-second, bulk {direction}: {fmt(v / 1048576)} MiB/s.")
    print("\n".join(out))


if __name__ == "__main__":
    main()
