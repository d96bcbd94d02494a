#!/usr/bin/python3
"""Index runs at library scale, measured on a generated library of real files.

Usage: /usr/bin/python3 bench/index_scale.py --zuno build/zuno [--count 100000] [--dir /tmp/zuno-scale]
       [--sources 2000] [--folders 300] [--workers N] [--sample 1500] [--json out.json] [--keep]
       [--phase all|make|first|changes|scaling|report|clean]

The library is made of copies (real files, not links) of a few thousand generated pictures (JPEG
of several sizes, PNG with and without alpha, TIFF, WebP, PSD, a few large photographs) spread
over a few hundred folders in 20 folder trees. The script prints the disk it needs and refuses
to start without that much free space. It measures, in one go:
  first full `zuno index` (wall, files/s, average CPU %, peak RSS), the unchanged rerun,
  1,000 changed files scattered over all folders, 1,000 changed files in one folder tree,
  and 1 -> N worker scaling on a smaller sample,
prints a table with the goals beside the figures, writes the same as JSON, and removes what it
made (unless --keep).

On a shared machine each timed step runs on its own: `--phase make` (under a load-sharing
wrapper), then `first`, `changes` and `scaling` (each with the machine to itself), `report`
prints the table, `clean` removes the library, cache and index.
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time

import numpy as np
from PIL import Image

Image.MAX_IMAGE_PIXELS = None


def picture(rng, w, h, noise=4):
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.stack([
        128 + 100 * np.sin(x / rng.uniform(30, 300) + rng.uniform(0, 6)),
        128 + 100 * np.cos(y / rng.uniform(30, 300) + rng.uniform(0, 6)),
        128 + 100 * np.sin((x + y) / rng.uniform(40, 400)),
    ], axis=-1)
    if noise:
        base += rng.normal(0, noise, size=base.shape)
    return np.clip(base, 0, 255).astype(np.uint8)


def write_psd(path, rgb):
    h, w, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, h, w, 8, 3))
        f.write(struct.pack(">I", 0) * 3)
        f.write(struct.pack(">H", 0))
        for c in range(3):
            f.write(np.ascontiguousarray(rgb[:, :, c]).tobytes())


def make_sources(folder, count, seed=11):
    """Distinct pictures of varied cost; returns their paths."""
    marker = os.path.join(folder, ".complete-v2-%d" % count)
    if os.path.exists(marker):
        return sorted(os.path.join(folder, n) for n in os.listdir(folder) if not n.startswith("."))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        kind = i % 100
        if kind < 62:  # ordinary photographs
            w, h = int(rng.integers(600, 1400)), int(rng.integers(450, 1100))
            p = os.path.join(folder, "p%05d.jpg" % i)
            Image.fromarray(picture(rng, w, h)).save(p, quality=85)
        elif kind < 64:  # a large photograph now and then
            w, h = int(rng.integers(3000, 4200)), int(rng.integers(2000, 3000))
            p = os.path.join(folder, "big%05d.jpg" % i)
            Image.fromarray(picture(rng, w, h)).save(p, quality=85)
        elif kind < 82:  # PNG (flat graphics), some with alpha
            w, h = int(rng.integers(200, 520)), int(rng.integers(200, 520))
            rgb = picture(rng, w, h, noise=0)
            p = os.path.join(folder, "g%05d.png" % i)
            if kind % 2:
                alpha = np.full((h, w), 255, np.uint8)
                alpha[:, : w // 3] = 0
                Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(p)
            else:
                Image.fromarray(rgb).save(p)
        elif kind < 90:  # WebP
            w, h = int(rng.integers(500, 1200)), int(rng.integers(400, 900))
            p = os.path.join(folder, "w%05d.webp" % i)
            Image.fromarray(picture(rng, w, h)).save(p, quality=80)
        elif kind < 95:  # TIFF (compressed)
            w, h = int(rng.integers(200, 450)), int(rng.integers(200, 400))
            p = os.path.join(folder, "t%05d.tif" % i)
            Image.fromarray(picture(rng, w, h, noise=0)).save(p, compression="tiff_lzw")
        elif kind < 97:  # tall page, cut into tiles by the index
            p = os.path.join(folder, "tall%05d.jpg" % i)
            Image.fromarray(picture(rng, 750, int(rng.integers(4000, 7000)))).save(p, quality=80)
        else:  # PSD
            p = os.path.join(folder, "d%05d.psd" % i)
            write_psd(p, picture(rng, int(rng.integers(200, 420)), int(rng.integers(200, 360))))
        out.append(p)
    open(marker, "w").close()
    return sorted(out)


def folder_names(folders):
    trees = 20
    per_tree = max(1, folders // trees)
    return ["tree%02d/set%03d" % (t, s) for t in range(trees) for s in range(per_tree)]


def plan_library(sources, count, folders, seed=5):
    rnd = random.Random(seed)
    names = folder_names(folders)
    plan = []
    for i in range(count):
        src = sources[rnd.randrange(len(sources))]
        ext = os.path.splitext(src)[1]
        plan.append((src, "%s/f%06d%s" % (names[i % len(names)], i, ext)))
    return plan


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


BURNER = """
import sys, time
t0, t1 = float(sys.argv[1]), float(sys.argv[2])
while time.time() < t0:
    pass
c0 = time.process_time()
x = 1.0
while time.time() < t1:
    for _ in range(2000):
        x = x * 1.0000001 + 1e-9
print(time.process_time() - c0)
"""


def cpu_ceiling(threads, seconds=3.0):
    """CPU %% that `threads` pure burners get on this machine now (a VM gives less than nproc x 100)."""
    t0 = time.time() + 0.5
    t1 = t0 + seconds
    procs = [subprocess.Popen([sys.executable, "-c", BURNER, repr(t0), repr(t1)], stdout=subprocess.PIPE)
             for _ in range(threads)]
    cpu = sum(float(p.communicate()[0]) for p in procs)
    return round(100.0 * cpu / seconds, 0)


def proc_stat():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return {"busy": v[0] + v[1] + v[2] + v[5] + v[6], "idle": v[3] + v[4], "steal": v[7]}


def run_index(zuno, lib, db, data, workers, label):
    env = dict(os.environ, ZUNO_DATA_DIR=data, INDEX_WORKERS=str(workers))
    # GNU time reports the command's own CPU time and peak resident size (this script's size
    # would be counted in a rusage of its direct child, which starts as a copy of it).
    usage_file = os.path.join(os.path.dirname(db), ".usage")
    stat0 = proc_stat()
    started = time.time()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", usage_file, zuno, "--root", lib,
                           "--db", db, "index"], env=env, capture_output=True)
    wall = time.time() - started
    stat1 = proc_stat()
    ticks = {k: stat1[k] - stat0[k] for k in stat0}
    all_ticks = max(1, sum(ticks.values()))
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (label, proc.returncode, proc.stderr.decode(errors="replace")))
    with open(usage_file) as f:
        max_kb, user, system = f.read().split()[-3:]
    os.remove(usage_file)
    lines = proc.stdout.decode(errors="replace").strip().splitlines()
    cpu = float(user) + float(system)
    return {"wall_s": round(wall, 2), "cpu_pct": round(100.0 * cpu / wall, 0),
            "peak_rss_mb": round(int(max_kb) / 1024.0, 1), "summary": lines[-1] if lines else "",
            "machine_idle_pct": round(100.0 * ticks["idle"] / all_ticks, 1),
            "machine_steal_pct": round(100.0 * ticks["steal"] / all_ticks, 1)}


def change_files(lib, rels, sources, seed):
    """Overwrites each file with another picture of its kind: new content, size and time."""
    rnd = random.Random(seed)
    by_ext = {}
    for s in sources:
        by_ext.setdefault(os.path.splitext(s)[1], []).append(s)
    for rel in rels:
        pool = by_ext[os.path.splitext(rel)[1]]
        dst = os.path.join(lib, rel)
        shutil.copyfile(pool[rnd.randrange(len(pool))], dst)
        st = os.stat(dst)
        os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


PHASES = ("all", "make", "first", "changes", "scaling", "report", "clean")


def remove_made(args, db):
    for p in ("lib", "data", "sample", "results.json") + tuple(n for n in os.listdir(args.dir) if n.startswith("sample-")):
        full = os.path.join(args.dir, p)
        if os.path.isdir(full):
            shutil.rmtree(full, ignore_errors=True)
        elif os.path.exists(full):
            os.remove(full)
    for p in (db, db + "-wal", db + "-shm"):
        if os.path.exists(p):
            os.remove(p)


def report(args, results):
    f = results["first"]
    rate = f["files_per_s"]
    goal_change = results["unchanged"]["wall_s"] + 1.25 * 1000 / rate
    rows = [
        ("first full index", "%.1f s, %.0f files/s, %d %% CPU (%d workers)" % (f["wall_s"], rate, f["cpu_pct"], args.workers),
         ">= %d %% CPU" % int(85 * min(args.workers, os.cpu_count()))),
    ]
    if "ceiling_cpu_pct" in f:
        ceiling = sum(f["ceiling_cpu_pct"]) / 2.0
        rows.append(("burner ceiling before / after; the run's share of it",
                     "%d / %d %% CPU; %.0f %% (machine idle %.1f %%, steal %.1f %% during the run)"
                     % (f["ceiling_cpu_pct"][0], f["ceiling_cpu_pct"][1], 100.0 * f["cpu_pct"] / ceiling,
                        f["machine_idle_pct"], f["machine_steal_pct"]), ">= 85 %"))
    rows += [
        ("peak RSS, first index", "%.0f MB" % f["peak_rss_mb"], "<= 500 MB"),
        ("unchanged rerun", "%.2f s, peak %.0f MB" % (results["unchanged"]["wall_s"], results["unchanged"]["peak_rss_mb"]), "keep"),
    ]
    if "scattered_1000" in results:
        rows += [
            ("1,000 scattered changes", "%.2f s at %d %% CPU" % (results["scattered_1000"]["wall_s"], results["scattered_1000"]["cpu_pct"]), "<= %.2f s" % goal_change),
            ("1,000 changes in one tree", "%.2f s at %d %% CPU" % (results["one_tree_1000"]["wall_s"], results["one_tree_1000"]["cpu_pct"]), "<= %.2f s" % goal_change),
        ]
    if "scaling_x" in results:
        rows.append(("1 -> %d workers (%d files)" % (args.workers, args.sample), "%.2fx" % results["scaling_x"], ">= 6x"))
    print()
    for phase, load in results.get("load", {}).items():
        print("phase %s: load average before %s, after %s" % (phase, " ".join("%.1f" % x for x in load[0]),
                                                            " ".join("%.1f" % x for x in load[1])))
    print("nproc %d" % os.cpu_count())
    print("| what | measured | goal |")
    print("|---|---|---|")
    for r in rows:
        print("| %s | %s | %s |" % r)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zuno", default="build/zuno")
    ap.add_argument("--dir", default="/tmp/zuno-scale")
    ap.add_argument("--sources-dir", default="", help="where the source pictures are kept (default DIR/sources)")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--sources", type=int, default=2000)
    ap.add_argument("--folders", type=int, default=300)
    ap.add_argument("--workers", type=int, default=os.cpu_count())
    ap.add_argument("--sample", type=int, default=1500)
    ap.add_argument("--json", default="")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--max-gb", type=float, default=12.0)
    ap.add_argument("--phase", choices=PHASES, default="all",
                    help="run one step (make the library; first index and unchanged rerun; the two "
                         "change runs; the worker scaling; print the table; remove everything), so "
                         "that each timed step can have the machine to itself; results are kept in "
                         "DIR/results.json between steps")
    args = ap.parse_args()
    zuno = os.path.abspath(args.zuno)
    phases = ("make", "first", "changes", "scaling") if args.phase == "all" else (args.phase,)

    os.makedirs(args.dir, exist_ok=True)
    lib = os.path.join(args.dir, "lib")
    data = os.path.join(args.dir, "data")
    db = os.path.join(args.dir, "index.sqlite3")
    state = os.path.join(args.dir, "results.json")
    if args.phase == "clean":
        remove_made(args, db)
        return
    src_dir = args.sources_dir or os.path.join(args.dir, "sources")
    print("generating %d source pictures ..." % args.sources, flush=True)
    sources = make_sources(src_dir, args.sources)
    sizes = {s: os.path.getsize(s) for s in sources}
    plan = plan_library(sources, args.count, args.folders)
    lib_bytes = sum(sizes[s] for s, _ in plan)
    results = {"count": args.count, "workers": args.workers, "nproc": os.cpu_count(),
               "library_gb": round(lib_bytes / 1e9, 2), "folders": len(folder_names(args.folders))}
    if args.phase not in ("all", "make"):
        if not os.path.exists(state):
            sys.exit("no library made yet: run --phase make first")
        with open(state) as f:
            results = json.load(f)
    if args.phase == "report":
        report(args, results)
        return

    if "make" in phases:
        # Thumbnails (about 25 KB each) and the database come on top of the library.
        need = lib_bytes + args.count * 40_000 + (200 << 20)
        free = free_bytes(args.dir)
        print("library: %d files, %.2f GB; needs %.2f GB with cache and index; %.2f GB free"
              % (args.count, lib_bytes / 1e9, need / 1e9, free / 1e9), flush=True)
        if lib_bytes > args.max_gb * 1e9:
            sys.exit("the library would exceed --max-gb %.1f; use fewer or smaller files" % args.max_gb)
        if need + (20 << 30) > free:
            sys.exit("not enough free disk (keeping 20 GB free for others): need %.2f GB" % (need / 1e9))

    ok = False
    try:
        if "make" in phases:
            remove_made(args, db)
            print("copying the library ...", flush=True)
            made = set()
            for src, rel in plan:
                dst = os.path.join(lib, rel)
                d = os.path.dirname(dst)
                if d not in made:
                    os.makedirs(d, exist_ok=True)
                    made.add(d)
                shutil.copyfile(src, dst)
            os.makedirs(data, exist_ok=True)
            # The scaling sample is a fresh library of `sample` files.
            sample_lib = os.path.join(args.dir, "sample")
            for src, rel in plan[: args.sample]:
                dst = os.path.join(sample_lib, rel)
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copyfile(src, dst)
            os.sync()

        if "first" in phases:
            # A first index starts from nothing: no index, no thumbnails.
            shutil.rmtree(data, ignore_errors=True)
            os.makedirs(data)
            for p in (db, db + "-wal", db + "-shm"):
                if os.path.exists(p):
                    os.remove(p)
            load0 = os.getloadavg()
            before = cpu_ceiling(args.workers)
            print("first full index ...", flush=True)
            first = run_index(zuno, lib, db, data, args.workers, "first index")
            first["files_per_s"] = round(args.count / first["wall_s"], 1)
            first["ceiling_cpu_pct"] = [before, cpu_ceiling(args.workers)]
            results["first"] = first
            print("  ", first, flush=True)
            results["unchanged"] = run_index(zuno, lib, db, data, args.workers, "unchanged rerun")
            print("  unchanged", results["unchanged"], flush=True)
            results.setdefault("load", {})["first"] = (load0, os.getloadavg())

        if "changes" in phases:
            load0 = os.getloadavg()
            rels = [rel for _, rel in plan]
            rnd = random.Random(9)
            scattered = rnd.sample(rels, min(1000, len(rels)))
            change_files(lib, scattered, sources, 1)
            results["scattered_1000"] = run_index(zuno, lib, db, data, args.workers, "scattered")
            print("  scattered", results["scattered_1000"], flush=True)

            tree = [r for r in rels if r.startswith("tree07/")]
            one_tree = rnd.sample(tree, min(1000, len(tree)))
            change_files(lib, one_tree, sources, 2)
            results["one_tree_1000"] = run_index(zuno, lib, db, data, args.workers, "one tree")
            print("  one tree", results["one_tree_1000"], flush=True)
            results.setdefault("load", {})["changes"] = (load0, os.getloadavg())

        if "scaling" in phases:
            load0 = os.getloadavg()
            sample_lib = os.path.join(args.dir, "sample")
            scaling = {}
            for w in sorted({1, args.workers}):
                sdata = os.path.join(args.dir, "sample-data-%d" % w)
                shutil.rmtree(sdata, ignore_errors=True)
                os.makedirs(sdata)
                sdb = os.path.join(args.dir, "sample-%d.sqlite3" % w)
                for p in (sdb, sdb + "-wal", sdb + "-shm"):
                    if os.path.exists(p):
                        os.remove(p)
                scaling[w] = run_index(zuno, sample_lib, sdb, sdata, w, "sample %d" % w)
                print("  sample, %d workers" % w, scaling[w], flush=True)
            results["scaling"] = {str(k): v for k, v in scaling.items()}
            results["scaling_x"] = round(scaling[1]["wall_s"] / scaling[args.workers]["wall_s"], 2)
            results.setdefault("load", {})["scaling"] = (load0, os.getloadavg())
        ok = True
    finally:
        if args.phase == "all":
            if not args.keep:
                remove_made(args, db)
        elif not ok and "make" in phases:
            remove_made(args, db)
        else:
            with open(state, "w") as f:
                json.dump(results, f)
    if args.phase == "all":
        report(args, results)


if __name__ == "__main__":
    main()
