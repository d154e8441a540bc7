#!/usr/bin/env python3
"""Side-by-side table of one benchmark run (bench/xant_bench's JSON output).

Every figure of the library stands beside its peer, the kernel's own way of
doing the same, measured in the same run, with the ratio library / peer and
the goal that the figure is held to.

  python3 bench/report.py build/bench/results.json
  python3 bench/report.py --markdown build/bench/results.json
  python3 bench/report.py --scaling-data build/bench/scaling.dat build/bench/results.json
  python3 bench/report.py --etcd-runs build/bench build/bench/results.json
  python3 bench/report.py --page bench/performance.md.in --etcd-runs build/bench \
      build/bench/results.json > docs/performance.md

The first prints the table as text, the second as Markdown, the third writes the scaling figures as columns for bench/plot.gp. The
fourth adds the etcd back end's section from the runs bench/etcd-runs.sh left
in that folder (etcd-*.json, or etcd-*.why where a run could not be made);
without the results file it prints that section alone. The fifth fills the
page docs/performance.md: the template's @RUN@ line becomes the machine, how
the run was made (--command), the Markdown table and the count of goals, so
that every figure on the page comes from the run.
Standard library only.
"""

import argparse
import json
import os
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    """The run of each benchmark: with repetitions, the fastest one for a
    time (other load on the machine only ever adds to a time), and the one
    with the median rate for a contention run (whose counters go together)."""
    with open(path) as f:
        data = json.load(f)
    repetitions = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = re.sub(r"/(iterations:\d+|manual_time|real_time|repeats:\d+)", "", b["name"])
        repetitions.setdefault(name, []).append(b)
    runs = {}
    for name, reps in repetitions.items():
        good = [b for b in reps if not b.get("error_occurred")]
        if not good:
            runs[name] = reps[0]
        elif "pairs_per_s" in good[0]:
            runs[name] = sorted(good, key=lambda b: b["pairs_per_s"])[len(good) // 2]
        elif "grants_per_s" in good[0]:
            runs[name] = sorted(good, key=lambda b: b["grants_per_s"])[len(good) // 2]
        else:
            runs[name] = min(good, key=lambda b: b["real_time"])
        runs[name]["repetitions"] = len(reps)
        # Every good run, for a figure held to a bound (the slowest counts).
        runs[name]["good_runs"] = good
    return data.get("context", {}), runs


def ns(runs, name):
    b = runs.get(name)
    if b is None or b.get("error_occurred"):
        return None
    return b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]


def counter(runs, name, key):
    b = runs.get(name)
    if b is None or b.get("error_occurred") or key not in b:
        return None
    return float(b[key])


def fmt_time(v):
    if v is None:
        return "-"
    if v < 1e3:
        return "%.1f ns" % v
    if v < 1e6:
        return "%.2f us" % (v / 1e3)
    return "%.2f ms" % (v / 1e6)


def fmt_rate(v):
    if v is None:
        return "-"
    if v >= 1e6:
        return "%.2f M/s" % (v / 1e6)
    return "%.0f k/s" % (v / 1e3)


def fmt_ratio(v):
    if v is None:
        return "-"
    return "%.3f" % v if v < 0.1 else "%.2f" % v


class Table:
    """Rows of: what, library figure, peer name, peer figure, ratio, goal, verdict."""

    def __init__(self):
        self.sections = []

    def section(self, title):
        self.sections.append((title, []))

    def row(self, what, lib, peer_name, peer, ratio, goal="", ok=None):
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        self.sections[-1][1].append([what, lib, peer_name, peer, ratio, goal, verdict])

    def time_row(self, runs, what, lib_name, peer_label, peer_name, goal="", test=None):
        lib, peer = ns(runs, lib_name), ns(runs, peer_name)
        ratio = lib / peer if lib is not None and peer else None
        ok = test(lib, peer, ratio) if test and lib is not None and peer is not None else None
        self.row(what, fmt_time(lib), peer_label, fmt_time(peer), fmt_ratio(ratio), goal, ok)
        return ok

    def note(self, text):
        """A line of its own in the section, as wide as it is: it does not
        widen the table's first column."""
        self.sections[-1][1].append([text])

    HEAD = ["", "library", "peer", "peer figure", "lib/peer", "goal", ""]

    def text(self):
        out = []
        widths = [len(h) for h in self.HEAD]
        for _, rows in self.sections:
            for r in rows:
                if len(r) > 1:
                    widths = [max(w, len(c)) for w, c in zip(widths, r)]
        line = lambda cells: "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()
        out.append(line(self.HEAD))
        for title, rows in self.sections:
            out.append("")
            out.append(title)
            for r in rows:
                out.append(line(["  " + r[0]] + r[1:]) if len(r) > 1 else "  " + r[0])
        return "\n".join(out)

    def markdown(self):
        cell = lambda c: c.replace("|", "\\|")
        out = ["", "| " + " | ".join(h or " " for h in self.HEAD) + " |",
               "|" + "---|" * len(self.HEAD)]
        for title, rows in self.sections:
            out.append("| **%s** |" % cell(title) + " |" * (len(self.HEAD) - 1))
            for r in rows:
                r = r if len(r) > 1 else r + [""] * (len(self.HEAD) - 1)
                out.append("| " + " | ".join(cell(c) for c in r) + " |")
        return "\n".join(out)


def machine_line(context):
    cpu = context.get("cpu_model")
    if not cpu:
        cpu = "unknown"
        try:
            with open("/proc/cpuinfo") as f:
                for line in f:
                    if line.startswith("model name"):
                        cpu = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
    cores = context.get("nproc") or str(os.cpu_count())
    kernel = context.get("kernel") or os.uname().release
    mhz = context.get("mhz_per_cpu")
    clock = " at %s MHz" % mhz if mhz else ""
    load = context.get("load_avg")
    busy = ", load average %s at the start" % " ".join("%.2f" % v for v in load) if load else ""
    return "CPU: %s%s, %s cores (nproc), Linux %s%s" % (cpu, clock, cores, kernel, busy)


# The contention rows: (key in the benchmark names, label, peer's key in the
# names, peer's label). Every layout is run at P = 1, 2, 4, 8, the core
# count, 2x and 4x the core count (ContentionBench.cpp).
CONTENTION_LAYOUTS = [
    ("disjoint", "disjoint ranges of one file", "fcntl", "fcntl F_SETLK"),
    ("shared", "one shared range, write locks (pairs whose lock was had)", "fcntl",
     "fcntl F_SETLK"),
    ("shared_read", "one shared range, read locks", "fcntl", "fcntl F_SETLK"),
    ("separate", "P separate files", "fcntl", "fcntl F_SETLK"),
    ("threads", "P threads of one process, separate files", "ofd", "F_OFD_SETLK"),
]


def contention_counts(runs, key):
    """The P of every contention run of the layout, rising."""
    counts = set()
    for name in runs:
        m = re.match(r"contention/library/%s/(\d+)$" % re.escape(key), name)
        if m:
            counts.add(int(m.group(1)))
    return sorted(counts)


def p_label(p, nproc):
    for factor, word in ((1, "cores"), (2, "2x cores"), (4, "4x cores")):
        if nproc and p == factor * nproc:
            return "P=%d (%s)" % (p, word)
    return "P=%d" % p


def rate_goal(key, p, nproc):
    """(text, least lib/kernel ratio) for the total rate, or None."""
    if key == "separate":
        if p == nproc:
            return ">= 10x kernel", 10.0
        if p <= 4 * nproc:
            return ">= 3x kernel", 3.0
    elif key in ("disjoint", "shared", "shared_read"):
        return ">= 3x kernel", 3.0
    return None


def fairness_goal(key, p, nproc):
    """(text, least slowest/fastest) or None."""
    if key == "separate":
        if p <= nproc:
            return ">= 0.5", 0.5
        if p == 4 * nproc:
            return ">= 0.4", 0.4
    elif key in ("disjoint", "shared", "shared_read"):
        return ">= 0.25", 0.25
    return None


def fmt_fair(v):
    return "-" if v is None else "%.2f" % v


def contention_section(t, runs, nproc):
    t.section("5. Contention: P workers doing pairs for 0.5 s each (total pairs/s; nproc=%s)"
              % nproc)
    for key, label, peer_key, peer_label in CONTENTION_LAYOUTS:
        counts = contention_counts(runs, key)
        if not counts:
            continue
        t.row(label, "", "", "", "", "", None)
        lib_name = lambda p: "contention/library/%s/%d" % (key, p)
        peer_name = lambda p: "contention/%s/%s/%d" % (peer_key, key, p)
        for p in counts:
            lib = counter(runs, lib_name(p), "pairs_per_s")
            peer = counter(runs, peer_name(p), "pairs_per_s")
            ratio = lib / peer if lib and peer else None
            goal = rate_goal(key, p, nproc)
            ok = ratio >= goal[1] if goal and ratio is not None else None
            t.row(p_label(p, nproc), fmt_rate(lib), peer_label, fmt_rate(peer),
                  fmt_ratio(ratio), goal[0] if goal else "", ok)
        for p in counts:
            if p == 1:
                continue
            fair = counter(runs, lib_name(p), "fairness")
            pfair = counter(runs, peer_name(p), "fairness")
            goal = fairness_goal(key, p, nproc)
            ok = fair >= goal[1] if goal and fair is not None else None
            t.row("%s fairness (slowest/fastest)" % p_label(p, nproc), fmt_fair(fair),
                  peer_label, fmt_fair(pfair), "", goal[0] if goal else "", ok)
        for p in counts:
            p999 = counter(runs, lib_name(p), "p999_ns")
            pp999 = counter(runs, peer_name(p), "p999_ns")
            longest = counter(runs, lib_name(p), "max_ns")
            plongest = counter(runs, peer_name(p), "max_ns")
            ratio = p999 / pp999 if p999 is not None and pp999 else None
            applies = key == "separate"
            ok = ratio <= 1.0 if applies and ratio is not None else None
            t.row("%s p99.9 / longest pair" % p_label(p, nproc),
                  "%s / %s" % (fmt_time(p999), fmt_time(longest)), peer_label,
                  "%s / %s" % (fmt_time(pp999), fmt_time(plongest)), fmt_ratio(ratio),
                  "p99.9 <= kernel's" if applies else "", ok)
        base = counter(runs, lib_name(1), "pairs_per_s")
        for p in counts:
            lib = counter(runs, lib_name(p), "pairs_per_s")
            if p == 1 or not base or lib is None:
                continue
            r = lib / base
            applies = key == "separate" and p <= nproc
            t.row("%s against own P=1" % p_label(p, nproc), fmt_rate(lib), "library, P=1",
                  fmt_rate(base), fmt_ratio(r), ">= 0.5*P (%.1f)" % (0.5 * p) if applies else "",
                  (r >= 0.5 * p) if applies else None)


def stopped_holder_section(t, runs, nproc):
    t.section("7. A holder stopped (SIGSTOP) with the database mutex held; N processes wait"
              " in XantPosixOpen")
    for n in sorted({8, nproc}):
        name = "stopped/library/%d" % n
        cpu = counter(runs, name, "cpu_percent")
        spent = counter(runs, name, "to_sleep_ms")
        t.row("N=%d asleep for 1 s: CPU of all together" % n,
              "-" if cpu is None else "%.2f %% of a core" % cpu, "a spinning waiter",
              "100 % each", "", "< 5 % of one core", None if cpu is None else cpu < 5.0)
        t.row("N=%d before they slept: CPU of all together" % n,
              "-" if spent is None else "%.1f ms" % spent, "", "", "")
        resume = counter(runs, name, "resume_ms")
        first = counter(runs, name, "first_ms")
        t.row("N=%d from the holder's SIGKILL until all had the mutex" % n,
              "-" if resume is None else "%.1f ms" % resume, "the first of them",
              "-" if first is None else "%.1f ms" % first, "",
              "at once: < 100 ms", None if resume is None else resume < 100.0)


def worst(runs, name, key):
    """The largest value of a counter over the good repetitions."""
    b = runs.get(name)
    if b is None or b.get("error_occurred"):
        return None
    values = [float(r[key]) for r in b.get("good_runs", [b]) if key in r]
    return max(values) if values else None


def counts_of(runs, prefix):
    """The numbers that end the names prefix/N of the library's runs, rising."""
    found = set()
    for name in runs:
        m = re.match(re.escape(prefix) + r"/(\d+)$", name)
        if m:
            found.add(int(m.group(1)))
    return sorted(found)


def fmt_ns(v):
    return "-" if v is None else fmt_time(v)


def wait_section(t, runs, nproc):
    t.section("8. Waiting for a lock (XantByteRangeLockWait) beside the kernel's F_SETLKW")

    t.row("hand-over between two processes, from the unlock to the waiter's grant",
          "", "", "", "", "", None)
    for key, label in (("median_ns", "median"), ("p99_ns", "p99")):
        lib = counter(runs, "wait_handover/library", key)
        for peer_key, peer_label, goal in (("fcntl", "F_SETLKW", True),
                                           ("ofd", "F_OFD_SETLKW", False)):
            peer = counter(runs, "wait_handover/" + peer_key, key)
            ratio = lib / peer if lib is not None and peer else None
            t.row(label, fmt_ns(lib), peer_label, fmt_ns(peer), fmt_ratio(ratio),
                  "<= kernel's" if goal else "",
                  (ratio <= 1.0) if goal and ratio is not None else None)

    counts = counts_of(runs, "wait_queue/library")
    if counts:
        t.row("N processes queueing for one range, each holding it 1 us (0.5 s)",
              "", "", "", "", "", None)
    for n in counts:
        lib_name, peer_name = "wait_queue/library/%d" % n, "wait_queue/fcntl/%d" % n
        label = p_label(n, nproc).replace("P=", "N=")
        lib = counter(runs, lib_name, "grants_per_s")
        peer = counter(runs, peer_name, "grants_per_s")
        ratio = lib / peer if lib and peer else None
        t.row("%s grants/s" % label, fmt_rate(lib), "F_SETLKW", fmt_rate(peer), fmt_ratio(ratio),
              ">= kernel's", (ratio >= 1.0) if ratio is not None else None)
        fair = counter(runs, lib_name, "fairness")
        pfair = counter(runs, peer_name, "fairness")
        t.row("%s fairness (fewest/most grants)" % label, fmt_fair(fair), "F_SETLKW",
              fmt_fair(pfair), "", ">= kernel's",
              (fair >= pfair) if fair is not None and pfair is not None else None)
        t.row("%s wait p99 / longest" % label,
              "%s / %s" % (fmt_ns(counter(runs, lib_name, "p99_wait_ns")),
                           fmt_ns(counter(runs, lib_name, "max_wait_ns"))), "F_SETLKW",
              "%s / %s" % (fmt_ns(counter(runs, peer_name, "p99_wait_ns")),
                           fmt_ns(counter(runs, peer_name, "max_wait_ns"))), "")

    counts = counts_of(runs, "wait_killed/library")
    if counts:
        t.row("the holder killed (SIGKILL) under N waiters: until the first grant"
              " (slowest of the runs)", "", "", "", "", "", None)
    for n in counts:
        lib_name, peer_name = "wait_killed/library/%d" % n, "wait_killed/fcntl/%d" % n
        first = worst(runs, lib_name, "first_ms")
        pfirst = worst(runs, peer_name, "first_ms")
        t.row("N=%d first grant" % n, "-" if first is None else "%.2f ms" % first, "F_SETLKW",
              "-" if pfirst is None else "%.2f ms" % pfirst, "", "< 50 ms",
              None if first is None else first < 50.0)
        last = worst(runs, lib_name, "all_ms")
        plast = worst(runs, peer_name, "all_ms")
        t.row("N=%d all granted, one after another" % n,
              "-" if last is None else "%.2f ms" % last, "F_SETLKW",
              "-" if plast is None else "%.2f ms" % plast, "")

    def found(name):
        detected = counter(runs, name, "detected")
        if detected is None:
            return "-", None
        if detected == 0:
            return "not detected", detected
        text = "%s (median), p99 %s" % (fmt_ns(counter(runs, name, "median_ns")),
                                        fmt_ns(counter(runs, name, "p99_ns")))
        if detected < 1.0:
            text = "%.0f %% of calls; %s" % (100 * detected, text)
        return text, detected

    counts = counts_of(runs, "wait_cycle/library")
    if counts:
        t.row("a cycle of K sessions in K processes: the closing call until XantDeadlockErr",
              "", "", "", "", "", None)
    for k in counts:
        lib_text, detected = found("wait_cycle/library/%d" % k)
        peer_text, _ = found("wait_cycle/fcntl/%d" % k)
        p99 = counter(runs, "wait_cycle/library/%d" % k, "p99_ns")
        ok = None if detected is None else (detected == 1.0 and p99 is not None and p99 < 1e6)
        t.row("K=%d" % k, lib_text, "F_SETLKW EDEADLK", peer_text, "",
              "every time, p99 < 1 ms", ok)

    counts = counts_of(runs, "wait_chain/library")
    if counts:
        t.row("a chain of L waiters without a cycle: a new waiter's call with a 1 ms limit",
              "", "", "", "", "", None)
    base = counter(runs, "wait_chain/library/1", "median_ns")
    for length in counts:
        name = "wait_chain/library/%d" % length
        median = counter(runs, name, "median_ns")
        wrong = counter(runs, name, "false_deadlocks")
        t.row("L=%d call (one attempt: %s)" % (length, fmt_ns(counter(runs, name, "attempt_ns"))),
              fmt_ns(median), "library, L=1", fmt_ns(base),
              fmt_ratio(median / base) if median and base else "-", "no false deadlock",
              None if wrong is None else wrong == 0)
    for length in counts:
        name = "wait_chain/library/%d" % length
        cpu = counter(runs, name, "waiters_cpu_percent")
        settled = counter(runs, name, "settled")
        text = "-" if cpu is None else "%.2f %% of a core" % cpu
        if settled == 0:
            text += " (never all seen asleep)"
        t.row("L=%d waiters, while they wait: CPU of all together" % length, text, "", "", "")
    for length in counts:
        name = "wait_chain/library/%d" % length
        detected = counter(runs, name, "walk_detected")
        if detected is None:
            text = "-"
        elif detected == 0:
            text = "not detected"
        else:
            text = "%s (median), p99 %s" % (fmt_ns(counter(runs, name, "walk_median_ns")),
                                            fmt_ns(counter(runs, name, "walk_p99_ns")))
            if detected < 1.0:
                text = "%.0f %% of calls; %s" % (100 * detected, text)
        walk = counter(runs, name, "walk_median_ns") if detected else None
        t.row("L=%d closed into a cycle of %d: until XantDeadlockErr" % (length, length + 1),
              text, "per session of the cycle", fmt_ns(walk / (length + 1)) if walk else "-", "",
              "every time", None if detected is None else detected == 1.0)
    top = max(counts) if counts else None
    if top and top > 1 and base:
        name = "wait_chain/library/%d" % top
        top_median = counter(runs, name, "median_ns")
        detected = counter(runs, name, "walk_detected")
        walk = counter(runs, name, "walk_median_ns") if detected else None
        if top_median is not None:
            growth = top_median - base
            shown = fmt_ns(growth) if growth >= 0 else "-" + fmt_ns(-growth)
            t.row("L=%d: the new waiter's call, growth over L=1" % top, shown,
                  "one walk (cycle of %d closed)" % (top + 1),
                  fmt_ns(walk) if walk else "not detected",
                  fmt_ratio(growth / walk) if walk else "-", "<= one walk",
                  (growth <= walk) if walk else None)


# The settings bench/etcd-runs.sh runs, in the order they are shown:
# (file name part, label).
ETCD_SETTINGS = [
    ("disk-1", "1 member, data on disk"),
    ("tmpfs-1", "1 member, data on a tmpfs"),
    ("disk-3", "3 members, data on disk"),
    ("tmpfs-3", "3 members, data on a tmpfs"),
    ("external-0", "the cluster of $XANT_BENCH_ETCD"),
]
ETCD_PROCESSES = (1, 2, 4, 8, 16)


def load_etcd_runs(folder):
    """[(label, context, runs, why)] of the etcd runs found in folder: runs is
    None where the run could not be made, and why says why."""
    found = []
    for key, label in ETCD_SETTINGS:
        base = os.path.join(folder, "etcd-%s" % key)
        if os.path.exists(base + ".json"):
            try:
                context, runs = load(base + ".json")
            except (OSError, ValueError) as e:
                found.append((label, {}, None, "unreadable results: %s" % e))
                continue
            found.append((label, context, runs, None))
        elif os.path.exists(base + ".why"):
            with open(base + ".why") as f:
                found.append((label, {}, None, f.read().strip()))
    return found


def etcd_section(t, etcd_runs):
    versions = sorted({c.get("etcd_version", "").replace("etcd Version: ", "")
                       for _, c, r, _ in etcd_runs or [] if r is not None} - {""})
    t.section("9. Several machines (etcd%s on loopback): the etcd back end beside raw etcd"
              " transactions of the same run" % (" " + ", ".join(versions) if versions else ""))
    if not etcd_runs:
        t.note("not measured: no etcd run was made (bench/etcd-runs.sh)")
        return
    for label, context, runs, why in etcd_runs:
        if runs is None:
            t.note("%s: not measured: %s" % (label, why))
            continue
        fs = context.get("etcd_data_fs")
        mount = context.get("etcd_data_mount")
        if fs:
            label = "%s: %s%s" % (label, fs, " (mounted on %s)" % mount if mount else "")
        t.note(label)
        t.time_row(runs, "lock+unlock pair through the store", "etcd/store_pair",
                   "two raw Txn round trips (the floor)", "etcd/txn_floor", "<= 2x floor",
                   lambda l, p, r: r <= 2.0)
        rates = {}
        for n in ETCD_PROCESSES:
            lib = counter(runs, "etcd/throughput/store/%d" % n, "pairs_per_s")
            raw = counter(runs, "etcd/throughput/raw/%d" % n, "pairs_per_s")
            if lib is None and raw is None:
                continue
            rates[n] = (lib, raw)
            ratio = lib / raw if lib and raw else None
            t.row("N=%d client processes, pairs/s" % n, fmt_rate_small(lib),
                  "raw Txn pairs, N processes", fmt_rate_small(raw), fmt_ratio(ratio),
                  ">= 0.5x raw", None if ratio is None else ratio >= 0.5)
        low = min(rates) if rates else None
        high = max(rates) if rates else None
        if low is not None and high != low:
            lib_low, raw_low = rates[low]
            lib_high, raw_high = rates[high]
            growth = lib_high / lib_low if lib_high and lib_low else None
            raw_growth = raw_high / raw_low if raw_high and raw_low else None
            t.row("N=%d against N=%d (growth)" % (high, low),
                  "-" if growth is None else "%.1fx" % growth, "raw Txn pairs' growth",
                  "-" if raw_growth is None else "%.1fx" % raw_growth,
                  fmt_ratio(growth / raw_growth) if growth and raw_growth else "-")
        # One busy file whose processes never meet: each on a range of its own.
        most = max(ETCD_PROCESSES)
        one = counter(runs, "etcd/throughput/shared/1", "pairs_per_s")
        many = counter(runs, "etcd/throughput/shared/%d" % most, "pairs_per_s")
        if one is not None or many is not None:
            gain = many / one if one and many else None
            t.row("N=%d processes on one file, disjoint ranges, pairs/s" % most,
                  fmt_rate_small(many), "one process on the file", fmt_rate_small(one),
                  fmt_ratio(gain), ">= 4x one", None if gain is None else gain >= 4.0)


def fmt_rate_small(v):
    """A rate of some thousands per second: as it is, below 100 k/s."""
    if v is None:
        return "-"
    if v < 1e5:
        return "%.0f /s" % v
    return fmt_rate(v)


def build_table(runs, nproc, etcd_runs=None):
    t = Table()
    if runs is None:
        etcd_section(t, etcd_runs)
        return t

    t.section("0. What the machine's basic steps cost in this run")
    for name, label in (("getpid", "getpid (a system call)"),
                        ("kill0", "kill(pid, 0)"),
                        ("sched_yield", "sched_yield"),
                        ("clock_monotonic", "clock_gettime(CLOCK_MONOTONIC)"),
                        ("clock_coarse", "clock_gettime(CLOCK_MONOTONIC_COARSE)"),
                        ("cas_release", "compare-and-swap + releasing store")):
        t.row(label, fmt_time(ns(runs, "reference/" + name)), "", "", "")

    t.section("1. Uncontended lock+unlock pair, 100 bytes, one reference")
    t.time_row(runs, "pair", "pair/library", "fcntl F_SETLK", "pair/fcntl",
               ">= 30x faster (<= 0.033)", lambda l, p, r: r <= 1 / 30)
    t.time_row(runs, "pair", "pair/library", "fcntl F_OFD_SETLK", "pair/ofd")
    t.time_row(runs, "pair", "pair/library", "flock EX|NB + UN", "pair/flock")

    t.section("2. Access checks (XantCanWrite)")
    t.time_row(runs, "from the held lock", "check/library/held", "F_GETLK", "check/fcntl_getlk",
               "<= 20 ns", lambda l, p, r: l <= 20.0)
    t.time_row(runs, "from the held lock", "check/library/held", "F_OFD_GETLK",
               "check/ofd_getlk")
    t.time_row(runs, "full path, 8 locks of another process", "check/library/full", "F_GETLK",
               "check/fcntl_getlk", "<= 0.05 of F_GETLK", lambda l, p, r: r <= 0.05)
    t.time_row(runs, "full path, 8 locks of another process", "check/library/full",
               "F_OFD_GETLK", "check/ofd_getlk")

    t.section("2b. Refused attempts: another live process's write lock or deny mode (each asks"
              " about that process once, one F_GETLK)")
    for what, lib_name in (("XantByteRangeLock refused", "refusal/library/lock"),
                           ("XantCanWrite refused", "refusal/library/check"),
                           ("XantPosixOpen refused by XantDenyWrite", "refusal/library/open")):
        t.time_row(runs, what, lib_name, "fcntl F_SETLK refused", "refusal/fcntl_setlk")
    t.time_row(runs, "XantByteRangeLock refused", "refusal/library/lock",
               "F_GETLK finding the lock", "refusal/fcntl_getlk")

    t.section("3. Open + close with XantRead | XantDenyWrite")
    t.time_row(runs, "XantPosixOpen + XantCloseRef", "open/library_deny",
               "open + flock SH|NB + close", "open/open_flock_close", "<= 1.25x",
               lambda l, p, r: r <= 1.25)
    t.time_row(runs, "XantPosixOpen + XantCloseRef", "open/library_deny",
               "open + flock SH|NB + fstat + close (the library's system calls)",
               "open/open_flock_fstat_close")
    t.time_row(runs, "XantPosixOpen + XantCloseRef", "open/library_deny", "open + close",
               "open/open_close")

    t.section("4. A pair among N locks of another process (fcntl: N F_SETLK locks of another process)")
    for where in ("end", "middle"):
        base = ns(runs, "scaling/library/%s/1" % where)
        for n in (1, 10, 100, 1000, 10000):
            lib_name = "scaling/library/%s/%d" % (where, n)
            goal, test = "", None
            if n >= 1000:
                goal, test = "<= 0.5x kernel", (lambda l, p, r: r <= 0.5)
            t.time_row(runs, "%s, N=%d" % (where, n), lib_name, "fcntl, N=%d" % n,
                       "scaling/fcntl/%s/%d" % (where, n), goal, test)
        lib10 = ns(runs, "scaling/library/%s/10" % where)
        if base and lib10:
            r = lib10 / base
            t.row("%s, N=10 against own N=1" % where, fmt_time(lib10), "library, N=1",
                  fmt_time(base), fmt_ratio(r), "<= 1.1x own N=1", r <= 1.1)

    t.section("4b. The pair at the end among N locks held by N processes (one lock each)")
    for n in (10, 100):
        lib_name = "processes/library/end/%d" % n
        t.time_row(runs, "N=%d processes" % n, lib_name, "fcntl, N processes",
                   "processes/fcntl/end/%d" % n)
        t.time_row(runs, "N=%d processes" % n, lib_name, "library, 1 process",
                   "scaling/library/end/%d" % n)

    t.section("4c. The last of N unlocks (its block joins the free list after N-1 freed blocks)")
    for n in (1, 10, 100, 1000, 10000):
        t.time_row(runs, "N=%d" % n, "release/library/%d" % n, "fcntl unlock (list empty)",
                   "release/fcntl")

    contention_section(t, runs, nproc)

    t.section("6. Memory: 2 MiB database (default sizes), one 48-byte block per record")
    for key, label in (("forks", "open forks (file record + its spare + its session)"),
                       ("sessions", "sessions on one fork"),
                       ("locks", "locks through one open")):
        name = "memory/" + key
        each = counter(runs, name, "bytes_each")
        computed = counter(runs, name, "computed")
        filled = counter(runs, name, "filled")
        per = (3 * each if key == "forks" else each) if each else None
        t.row(label, "%d B each" % per if per else "-", "computed from the layout",
              "%d" % computed if computed else "-",
              "filled: %d" % filled if filled is not None else "-",
              "fill = computed", (filled == computed) if filled is not None and computed else None)
    stopped_holder_section(t, runs, nproc)
    wait_section(t, runs, nproc)
    if etcd_runs is not None:
        etcd_section(t, etcd_runs)
    return t


def scaling_data(runs, path):
    with open(path, "w") as f:
        f.write("# N library_end library_middle fcntl_end fcntl_middle"
                " library_end_N_processes fcntl_end_N_processes (ns per pair)\n")
        for n in (1, 10, 100, 1000, 10000):
            cells = [ns(runs, "scaling/%s/%s/%d" % (impl, where, n))
                     for impl in ("library", "fcntl") for where in ("end", "middle")]
            # N processes with one lock each; N = 1 is the one-process case.
            for impl in ("library", "fcntl"):
                name = ("scaling/%s/end/1" if n == 1 else "processes/%s/end/%d") % (
                    (impl,) if n == 1 else (impl, n))
                cells.append(ns(runs, name))
            f.write("%d %s\n" % (n, " ".join("NaN" if c is None else "%.1f" % c for c in cells)))
        f.write("\n\n")
        contention_data(runs, f)


def contention_data(runs, f):
    """The total pairs/s against P, one line per P: a block of its own in the
    scaling data file (gnuplot's index 1)."""
    columns = [(impl, key) for key, _, peer_key, _ in CONTENTION_LAYOUTS
               for impl in ("library", peer_key)]
    f.write("# P %s (pairs per second)\n" % " ".join("%s_%s" % (k, i) for i, k in columns))
    counts = sorted(set(p for key, _, _, _ in CONTENTION_LAYOUTS
                        for p in contention_counts(runs, key)))
    for p in counts:
        cells = [counter(runs, "contention/%s/%s/%d" % (impl, key, p), "pairs_per_s")
                 for impl, key in columns]
        f.write("%d %s\n" % (p, " ".join("NaN" if c is None else "%.0f" % c for c in cells)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("results", nargs="?")
    parser.add_argument("--markdown", action="store_true")
    parser.add_argument("--scaling-data", metavar="FILE")
    parser.add_argument("--etcd-runs", metavar="FOLDER")
    parser.add_argument("--page", metavar="TEMPLATE",
                        help="print TEMPLATE with its @RUN@ line replaced by the run")
    parser.add_argument("--command", metavar="TEXT",
                        help="with --page: how the run was made, said above the table")
    args = parser.parse_args()
    if args.results is None and (args.etcd_runs is None or args.scaling_data):
        parser.error("the results file is needed (it may be left out only with --etcd-runs)")
    etcd_runs = load_etcd_runs(args.etcd_runs) if args.etcd_runs else None
    if args.results is not None:
        context, runs = load(args.results)
    else:
        context, runs = (etcd_runs[0][1] if etcd_runs else {}), None
    if args.scaling_data:
        scaling_data(runs, args.scaling_data)
        return 0
    try:
        nproc = int(context.get("nproc") or os.cpu_count())
    except ValueError:
        nproc = os.cpu_count()
    table = build_table(runs, nproc, etcd_runs)
    verdicts = [r[6] for _, rows in table.sections for r in rows if len(r) > 6 and r[6]]
    goals = "Goals: %d met, %d missed" % (verdicts.count("met"), verdicts.count("MISSED"))
    if args.page:
        with open(args.page) as f:
            template = f.read()
        if "\n@RUN@\n" not in template:
            parser.error("%s has no line @RUN@" % args.page)
        run = [machine_line(context) + ".", ""]
        if args.command:
            run += ["The run: %s." % args.command, ""]
        run += [table.markdown(), "", goals + "."]
        sys.stdout.write(template.replace("\n@RUN@\n", "\n" + "\n".join(run) + "\n", 1))
    else:
        print(machine_line(context))
        if args.markdown:
            print(table.markdown())
        else:
            print()
            print(table.text())
        print()
        print(goals)
    every = [("", runs or {})] + [(label + ": ", r) for label, _, r, _ in etcd_runs or []
                                  if r is not None]
    errors = 0
    for where, found in every:
        for n, b in found.items():
            if b.get("error_occurred"):
                errors += 1
                print("error in %s%s: %s" % (where, n, b.get("error_message", "")),
                      file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
