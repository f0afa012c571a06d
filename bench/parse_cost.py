#!/usr/bin/env python3
"""Per-parse cost of the side-by-side parse benchmarks against oSIP, under callgrind.

Wall time on a shared machine is noisy; callgrind counts instructions and, with its cache and
branch simulation, gives an estimate of cycles that does not depend on the machine's load. Each
benchmark runs alone in its own callgrind process, collecting inside the benchmark's function only,
and the events are divided by the number of parses it made. Two figures per benchmark:

- whole: one short run (--benchmark_min_time=0.02), everything the function did, the probe parse
  and first-use set-up included;
- steady: the difference between a short and a long run divided by the difference in parses, so
  set-up and cold caches drop out and what is left is the cost of one more parse.

  bench/parse_cost.py BUILD_DIR            every message and header benchmark
  bench/parse_cost.py BUILD_DIR contact    only the benchmarks whose name holds one of the words

Estimated cycles: Ir + 10 x (L1 misses + mispredicted branches) + 100 x last-level misses.
"""
import os
import re
import subprocess
import sys
import tempfile

MESSAGES = ["register", "unauthorized", "invite_sdp", "ok_record_route", "notify_dialog_info"]
# (benchmark name, oSIP's function, oSIP's parse call)
HEADERS = [("via", "osipVia", "osip_via_parse"),
           ("from", "osipFrom", "osip_from_parse"),
           ("contact", "osipContact", "osip_contact_parse"),
           ("www_authenticate", "osipChallenge", "osip_www_authenticate_parse")]
ANON = "(anonymous namespace)::"


def cases():
    """(kind, name, ours, theirs); a side is (binary, benchmark, collected in, counted call)."""
    for name in MESSAGES:
        yield ("message", name,
               ("bench_message_parse", f"corvaneParseMessage/{name}",
                f"{ANON}corvaneParseMessage(*", "corvane::parser::parseMessage("),
               ("bench_message_parse", f"osip/{name}", f"{ANON}osipParseMessage(*",
                "osip_message_parse"))
    for name, osip_fn, osip_parse in HEADERS:
        yield ("header", name,
               ("bench_header_parse", f"corvaneParse/{name}", f"{ANON}corvaneParse(*",
                "corvane::Grammar::parse("),
               ("bench_header_parse", f"osip/{name}", f"{ANON}{osip_fn}(*", osip_parse))


def run(build, side, min_time):
    """(parses, instructions, estimated cycles) of one callgrind run."""
    binary, bench, collect, counted = side
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--cache-sim=yes", "--branch-sim=yes",
             "--collect-atstart=no", f"--toggle-collect={collect}",
             f"--callgrind-out-file={out}", os.path.join(build, "bench", binary),
             f"--benchmark_filter=^{re.escape(bench)}$", f"--benchmark_min_time={min_time}"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return read(out, counted)


def read(path, counted):
    names = {}
    events = totals = None
    calls = 0
    pending = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith(("summary:", "totals:")):
                totals = [int(x) for x in line.split()[1:]]
            elif line.startswith(("fn=", "cfn=")):
                # Names are given once, with their number; later lines give the number only.
                m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                pending = names.get(m.group(1), "") if line.startswith("cfn=") else None
            elif line.startswith("calls=") and pending is not None:
                if pending.startswith(counted):
                    calls += int(line.split("=")[1].split()[0])
                pending = None
    if not calls:
        raise SystemExit(f"no call of {counted} in {path}")
    cost = dict(zip(events, totals))
    l1 = cost.get("I1mr", 0) + cost.get("D1mr", 0) + cost.get("D1mw", 0)
    ll = cost.get("ILmr", 0) + cost.get("DLmr", 0) + cost.get("DLmw", 0)
    bm = cost.get("Bcm", 0) + cost.get("Bim", 0)
    return calls, cost["Ir"], cost["Ir"] + 10 * (l1 + bm) + 100 * ll


def figures(build, side):
    """Whole and steady (instructions, estimated cycles) per parse."""
    short = run(build, side, 0.02)
    shorter = run(build, side, 0.01)
    longer = run(build, side, 0.3)
    parses = longer[0] - shorter[0]
    whole = (short[1] / short[0], short[2] / short[0])
    steady = ((longer[1] - shorter[1]) / parses, (longer[2] - shorter[2]) / parses)
    return whole, steady


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    words = sys.argv[2:]
    print(f"{'benchmark':26} {'':6} {'Ir':>8} {'oSIP':>8} {'ratio':>6} "
          f"{'cycles':>8} {'oSIP':>8} {'ratio':>6}")
    for kind, name, ours, theirs in cases():
        if words and not any(w in name for w in words):
            continue
        mine, other = figures(build, ours), figures(build, theirs)
        for label, (ir, cyc), (oir, ocyc) in (("whole", mine[0], other[0]),
                                              ("steady", mine[1], other[1])):
            print(f"{kind + ' ' + name:26} {label:6} {ir:8.0f} {oir:8.0f} {ir / oir:6.3f} "
                  f"{cyc:8.0f} {ocyc:8.0f} {cyc / ocyc:6.3f}", flush=True)


if __name__ == "__main__":
    main()
