#!/usr/bin/env python3
"""Turns the samples that bench/e2e.sh collected into its Markdown table:
medians (with the range when there is more than one sample) per figure, for
the traffic through velnor and for the same traffic sent directly, and the
velnor/direct ratio: the share of the direct rate that is left once the
traffic goes through the encrypted tunnel. A second table gives the CPU time
each part of the path spent per unit of work, which a shared machine's other
load moves far less than it moves the rates, with the floor each velnor
process is held against where the run measured one: a plain relay (no
encryption) for the same traffic plus the raw AES-GCM cost of its bytes.

Input lines: "figure.system value" for samples, "name text" for run facts
(limit, rounds, run_s, tunnels, cores, loads, date).
"""
import math
import statistics
import sys

# label, unit, figure through velnor, direct figure it is compared with,
# unit of work for the CPU table, plain-relay figure that sets the floor
# (None: no plain relay for it)
ROWS = [
    ("bulk upload, 1 TCP stream (iperf3)", "Mbit/s", "bulk_up", "bulk_up", "MiB", "bulk_up"),
    ("bulk download, 1 TCP stream (iperf3 -R)", "Mbit/s", "bulk_down", "bulk_down", "MiB", "bulk_down"),
    ("100 MiB HTTP download (curl)", "MiB/s", "http", "http", "MiB", None),
    ("requests, new tunnel each (wrk, Connection: close)", "req/s", "close", "close", "request", None),
    ("requests, new local connection each, client reuse pool", "req/s", "reuse", "close", "request", None),
    ("requests on kept-alive connections (wrk)", "req/s", "keepalive", "keepalive", "request", None),
    ("UDP relay, 1200-byte datagrams delivered (iperf3 -u)", "dgram/s", "udp", "udp", "datagram", "udp"),
    ("QUIC proxy, 1200-byte datagrams delivered (iperf3 -u)", "dgram/s", "quic", "udp", "datagram", "udp"),
    ("UDP relay, 1200-byte QUIC-shaped datagrams delivered (udp_flood)", "dgram/s", "flood", "flood", "datagram",
     "flood"),
    ("QUIC proxy, 1200-byte QUIC-shaped datagrams delivered (udp_flood)", "dgram/s", "flood_quic", "flood",
     "datagram", "flood"),
]
# Bytes each velnor process seals or opens per unit of work, for the raw
# AES-GCM share of the floor.
UNIT_BYTES = {"MiB": 1048576, "datagram": 1200}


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
    out.append("| figure | unit | velnor | direct | velnor/direct | plain relay |")
    out.append("|---|---|---:|---:|---:|---:|")
    for label, unit, vk, dk, _, pk in ROWS:
        v, d = samples.get(f"{vk}.velnor"), samples.get(f"{dk}.direct")
        ratio = median(v) / median(d) if median(v) is not None and median(d) else None
        plain = cell(samples.get(f"{pk}.plain")) if pk else "—"
        out.append(f"| {label} | {unit} | {cell(v)} | {cell(d)} | {fmt(ratio, 2)} | {plain} |")
    out.append(f"| server memory per idle tunnel | KiB | {cell(samples.get('memory.velnor'))} | — | — | — |")
    # The server's bytes per CPU-second against one core's raw AES-GCM rate:
    # how close the relay comes to costing no more than its cipher.
    server_rate = {}
    for direction, what in (("up", "upload (server opens)"), ("down", "download (server seals)")):
        per_mib = good(samples.get(f"cpu_server.bulk_{direction}.velnor"))
        server_rate[direction] = [1048576 * 1e6 / v for v in per_mib if v > 0]
        scale = 1 / limit if limit > 0 else math.nan
        out.append(f"| server CPU efficiency, bulk {what}: bytes per CPU-second / raw AES-128-GCM rate | "
                   f"fraction | {cell(server_rate[direction], scale, 2)} | — | — | — |")
    out.append("")
    out.append(f"Raw AES-128-GCM opening, 16383-byte messages, one core: {fmt(limit / 1048576)} MiB/s"
               + (f" ({fmt(1048576 * 1e6 / limit, 1)} µs per MiB, {fmt(1200 * 1e6 / limit, 2)} µs per 1200 bytes)."
                  if limit > 0 else "."))
    for direction in ("up", "down"):
        v = median(server_rate[direction])
        if v is not None:
            out.append(f"velnor-server bytes per CPU-second, bulk {direction}: {fmt(v / 1048576)} MiB/s.")

    out.append("")
    out.append("CPU time (user + system) per unit of work, µs; medians. \"load tool + destination\" is the "
               "client tool (iperf3, curl, wrk, udp_flood) and the nginx or iperf3 server, the same programs on "
               "both ways; \"whole path\" adds velnor's two processes. \"plain relay\" is socat -b 262144 "
               "(TCP) or plain_udp_relay (UDP) carrying the same traffic unencrypted; the last column is "
               "each velnor process's CPU over that relay's plus raw AES-GCM for the same bytes "
               "(client, server).")
    out.append("")
    out.append("| figure | per | velnor-client | velnor-server | load tool + destination, through velnor | "
               "load tool + destination, direct | whole path, velnor/direct | plain relay | "
               "velnor process / (plain relay + raw AES-GCM for the same bytes) |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for label, _, vk, dk, per, pk in ROWS:
        def part(name, key, system):
            values = good(samples.get(f"cpu_{name}.{key}.{system}"))
            return values or None

        tools_v = [t + d for t, d in zip(part("tools", vk, "velnor") or [], part("dest", vk, "velnor") or [])]
        tools_d = [t + d for t, d in zip(part("tools", dk, "direct") or [], part("dest", dk, "direct") or [])]
        if vk.startswith("flood"):
            # udp_flood is its own destination: it has no server process.
            tools_v, tools_d = part("tools", vk, "velnor") or [], part("tools", dk, "direct") or []
        all_v, all_d = median(samples.get(f"cpu_all.{vk}.velnor")), median(samples.get(f"cpu_all.{dk}.direct"))
        ratio = all_v / all_d if all_v is not None and all_d else None
        client, server = median(part("client", vk, "velnor")), median(part("server", vk, "velnor"))
        relay, floor_cell = None, "—"
        if pk:
            relay = median(part("relay", pk, "plain"))
            aes = UNIT_BYTES[per] * 1e6 / limit if limit > 0 else math.nan
            floor = relay + aes if relay is not None and not math.isnan(aes) else None
            if floor:
                floor_cell = ", ".join(fmt(p / floor, 2) if p is not None else "n/a" for p in (client, server))
            else:
                floor_cell = "n/a"
        out.append(f"| {label} | {per} | {fmt(client, 1)} | {fmt(server, 1)} | {fmt(median(tools_v), 1)} | "
                   f"{fmt(median(tools_d), 1)} | {fmt(ratio, 2)} | {fmt(relay, 1) if pk else '—'} | "
                   f"{floor_cell} |")
    print("\n".join(out))


if __name__ == "__main__":
    main()
