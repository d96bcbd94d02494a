#!/usr/bin/python3
"""Where the threads of a running command spend their time: states sampled from /proc.

Usage: /usr/bin/python3 bench/thread_states.py [--interval 0.1] [--buckets 10] [--json out.json] -- CMD ARG...

Starts CMD and, every --interval seconds until it ends, reads the state (running/runnable,
sleeping, uninterruptible), the kernel wait channel and the CPU time of each of its threads from
/proc/PID/task/*/stat and wchan. Threads are grouped by their name (the index's preparation
workers are "zuno-prep", the walk's listing threads "zuno-scan", the run's storing thread is the
main thread). Prints, per group, the average number of threads in each state and the wait
channels they sleep in, the machine's idle and steal time over the run (/proc/stat), and a
timeline of the running preparation workers in --buckets slices of the run, which shows a slow
start or a long tail with few workers busy.
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_times():
    with open("/proc/stat") as f:
        parts = f.readline().split()[1:]
    v = [int(x) for x in parts]
    # user nice system idle iowait irq softirq steal guest guest_nice
    busy = v[0] + v[1] + v[2] + v[5] + v[6]
    return {"busy": busy, "idle": v[3] + v[4], "steal": v[7] if len(v) > 7 else 0}


def read_task(pid, tid):
    try:
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            stat = f.read()
        with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
            wchan = f.read().strip() or "-"
    except OSError:
        return None
    name = stat[stat.index("(") + 1: stat.rindex(")")]
    rest = stat[stat.rindex(")") + 2:].split()
    state = rest[0]
    cpu = int(rest[11]) + int(rest[12])
    return name, state, wchan, cpu


def group_of(pid, tid, name):
    if int(tid) == pid:
        return "main (storing)"
    return name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--interval", type=float, default=0.1)
    ap.add_argument("--buckets", type=int, default=10)
    ap.add_argument("--json", default="")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd and args.cmd[0] == "--" else args.cmd
    if not cmd:
        sys.exit("no command given")

    c0 = cpu_times()
    started = time.time()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    pid = proc.pid
    samples = []  # (t, {group: Counter(state)}, {group: Counter(wchan)}, running prep workers)
    states = collections.defaultdict(collections.Counter)
    wchans = collections.defaultdict(collections.Counter)
    threads_cpu = {}
    while proc.poll() is None:
        t = time.time() - started
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            break
        running_prep = 0
        for tid in tids:
            got = read_task(pid, tid)
            if not got:
                continue
            name, state, wchan, cpu = got
            g = group_of(pid, tid, name)
            states[g][state] += 1
            if state != "R":
                wchans[g][wchan] += 1
            if g == "zuno-prep" and state == "R":
                running_prep += 1
            threads_cpu[tid] = (g, cpu)
        samples.append((t, running_prep))
        time.sleep(args.interval)
    proc.wait()
    wall = time.time() - started
    c1 = cpu_times()
    n = max(1, len(samples))

    total = {k: c1[k] - c0[k] for k in c0}
    all_ticks = max(1, sum(total.values()))
    out = {"wall_s": round(wall, 2), "samples": len(samples), "nproc": os.cpu_count(),
           "machine_busy_pct": round(100.0 * total["busy"] / all_ticks, 1),
           "machine_idle_pct": round(100.0 * total["idle"] / all_ticks, 1),
           "machine_steal_pct": round(100.0 * total["steal"] / all_ticks, 1),
           "groups": {}, "timeline_running_prep": []}
    cpu_by_group = collections.Counter()
    for g, cpu in threads_cpu.values():
        cpu_by_group[g] += cpu
    for g in sorted(states):
        per_state = {s: round(c / n, 2) for s, c in states[g].most_common()}
        top = {w: round(c / n, 2) for w, c in wchans[g].most_common(6)}
        out["groups"][g] = {"avg_threads_by_state": per_state, "top_waits": top,
                            "cpu_s": round(cpu_by_group[g] / TICK, 1)}
    for b in range(args.buckets):
        lo, hi = wall * b / args.buckets, wall * (b + 1) / args.buckets
        vals = [r for t, r in samples if lo <= t < hi]
        out["timeline_running_prep"].append(round(sum(vals) / len(vals), 1) if vals else None)

    print("wall %.2f s, %d samples; machine over the run: busy %.1f %%, idle %.1f %%, steal %.1f %% (nproc %d)"
          % (wall, len(samples), out["machine_busy_pct"], out["machine_idle_pct"], out["machine_steal_pct"],
             os.cpu_count()))
    for g, info in out["groups"].items():
        print("%-16s cpu %7.1f s  states %s" % (g, info["cpu_s"], info["avg_threads_by_state"]))
        print("%-16s waits %s" % ("", info["top_waits"]))
    print("running preparation workers per tenth of the run:", out["timeline_running_prep"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    sys.exit(proc.returncode)


if __name__ == "__main__":
    main()
