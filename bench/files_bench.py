"""Whole jobs on tiled GeoTIFFs and in memory: zonix (each strategy, on a sweep of thread counts)
against rasterstats and a NumPy floor.

Jobs (the rasters are generated once into a cache folder, never into the repository):
  circles  400 non-overlapping circles of radius 1-4.4 km on a 6,000 x 6,000 float32 raster
           (30 m cells); stats count, mean, max.
  parcels  30,000 non-overlapping parcels of 5-200 cells (rotated rectangles on a jittered grid,
           in row order) on a 6,000 x 6,000 int16 raster with nodata; stats count, mean, majority.
  buffers  2,000 buffers of radius 150-1,500 m around random points on the circles raster, read
           into a NumPy array first and given as (array, transform); stats count, mean, max.

--threads N [N ...] runs zonix with each count of engine threads ("all": every core the process
may use) and prints a sweep table of seconds, speed-up and efficiency against one thread, with the
machine's load average before and after; every count must give results identical to one thread's.

Every method runs `--repeat` times, interleaved (one run of each method, then the next round),
and the median is shown. rasterstats (a cell-centre method) is slow on many features, so it runs
on the first `--rasterstats-limit` features of a job and its time is scaled to the whole job.

The floor is the faster of two plain NumPy ways of the same reduction without coverage, over a
zone raster of cell centres computed beforehand (untimed, as are the zone cells of every feature):
  whole    read the whole raster once; gather the zone cells; np.bincount for count and sum,
           np.maximum.reduceat for max, one sort of (zone, value) keys for majority;
  windows  read each feature's bounding window and reduce its zone cells.
Both ways must agree; the floor's counts are also compared with rasterstats'.

    .venv/bin/python bench/files_bench.py [--quick] [--jobs circles parcels buffers] [--repeat 3]
        [--threads 1 2 4 8 all]

--quick uses 2,000 x 2,000 rasters with a ninth of the features. rasterstats is installed into
the virtualenv on demand when missing (it is a benchmark peer only, not a dependency).
"""

import argparse
import importlib
import logging
import math
import os
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

X0, Y0 = 300_000.0, 5_200_000.0
CRS = "EPSG:32632"
TILE = 512
INT_NODATA = -9999


def cache_dir():
    base = os.environ.get("ZONIX_CACHE") or os.path.join(os.environ.get("XDG_CACHE_HOME") or
                                                         os.path.expanduser("~/.cache"), "zonix")
    path = Path(base) / "bench"
    path.mkdir(parents=True, exist_ok=True)
    return path


def ensure_rasterstats():
    try:
        return importlib.import_module("rasterstats")
    except ImportError:
        print("rasterstats is not installed: installing it into this interpreter for the comparison "
              "(a benchmark peer, not a zonix dependency)", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "rasterstats"], check=True)
        importlib.invalidate_caches()
        return importlib.import_module("rasterstats")


# ---- inputs -----------------------------------------------------------------------------------

def write_raster(path, size, cell, dtype, nodata, fill_rows):
    import rasterio
    from affine import Affine

    tmp = path.with_suffix(".partial.tif")
    profile = dict(driver="GTiff", width=size, height=size, count=1, dtype=dtype, nodata=nodata, crs=CRS,
                   transform=Affine(cell, 0.0, X0, 0.0, -cell, Y0), tiled=True, blockxsize=TILE,
                   blockysize=TILE)
    with rasterio.open(tmp, "w", **profile) as dst:
        for top in range(0, size, TILE):
            rows = min(TILE, size - top)
            dst.write(fill_rows(top, rows, size).astype(dtype), 1, window=((top, top + rows), (0, size)))
    tmp.rename(path)  # only a finished file is reused


def float_rows(seed):
    def fill(top, rows, size):
        rng = np.random.default_rng([seed, top])
        x = np.arange(size)[None, :] * 1.0
        y = (top + np.arange(rows))[:, None] * 1.0
        band = 500.0 + 200.0 * np.sin(x / 700.0) * np.cos(y / 900.0) + 30.0 * np.sin(x / 31.0 + y / 17.0)
        return band + rng.normal(0.0, 5.0, band.shape)
    return fill


def class_rows(seed):
    def fill(top, rows, size):
        rng = np.random.default_rng([seed, top])
        x = np.arange(size)[None, :] * 1.0
        y = (top + np.arange(rows))[:, None] * 1.0
        smooth = np.sin(x / 53.0) * np.cos(y / 41.0) + 0.5 * np.sin((x + y) / 19.0)
        classes = np.clip(np.floor((smooth + 1.5) * 4.0 + rng.normal(0.0, 0.7, smooth.shape)), 1, 12)
        classes[rng.random(classes.shape) < 0.03] = INT_NODATA
        classes[(np.hypot(x - size * 0.3, y - size * 0.6) < size * 0.05)] = INT_NODATA  # a hole of nodata
        return classes
    return fill


def circles(count, size, cell, seed):
    """Non-overlapping circles of radius 1 to 4.4 km inside the raster, by rejection."""
    import shapely

    rng = np.random.default_rng(seed)
    extent = size * cell
    centres, radii = [], []
    while len(radii) < count:
        r = rng.uniform(1000.0, 4400.0)
        c = rng.uniform(r, extent - r, 2)
        if radii and np.any(np.hypot(*(np.array(centres) - c).T) < np.array(radii) + r):
            continue
        centres.append(c)
        radii.append(r)
    return [shapely.Point(X0 + c[0], Y0 - c[1]).buffer(r, quad_segs=16) for c, r in zip(centres, radii)]


def parcels(count, size, cell, seed):
    """Rotated rectangles of 5 to 200 cells (log-uniform), one per node of a jittered grid."""
    import shapely

    rng = np.random.default_rng(seed)
    side = math.ceil(math.sqrt(count))
    spacing = size / side
    shapes = []
    for k in range(count):
        i, j = divmod(k, side)
        area = math.exp(rng.uniform(math.log(5.0), math.log(200.0)))
        aspect = rng.uniform(1.0, 3.0)
        w, h = math.sqrt(area * aspect), math.sqrt(area / aspect)
        angle = rng.uniform(0.0, math.pi)
        cx = (j + 0.5) * spacing + rng.uniform(-0.1, 0.1) * spacing
        cy = (i + 0.5) * spacing + rng.uniform(-0.1, 0.1) * spacing
        corners = np.array([[-w, -h], [w, -h], [w, h], [-w, h]]) / 2.0
        rot = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
        xy = corners @ rot.T + [cx, cy]
        shapes.append(shapely.Polygon(np.c_[X0 + xy[:, 0] * cell, Y0 - xy[:, 1] * cell]))
    return shapes


def buffers(count, size, cell, seed):
    """Buffers of radius 150 m to 1.5 km (log-uniform) around random points inside the raster."""
    import shapely

    rng = np.random.default_rng(seed)
    extent = size * cell
    radii = np.exp(rng.uniform(math.log(150.0), math.log(1500.0), count))
    centres = rng.uniform(radii[:, None], extent - radii[:, None], (count, 2))
    return [shapely.Point(X0 + c[0], Y0 - c[1]).buffer(r, quad_segs=16) for c, r in zip(centres, radii)]


class Job:
    def __init__(self, name, path, geometries, stats, nodata, size, cell, in_memory=False):
        self.name, self.path, self.geometries, self.stats = name, path, geometries, stats
        self.nodata, self.size, self.cell = nodata, size, cell
        self.array = None
        if in_memory:
            import rasterio

            with rasterio.open(path) as ds:
                self.array = ds.read(1)
        self.prepare_zones()

    @property
    def transform(self):
        from affine import Affine

        return Affine(self.cell, 0.0, X0, 0.0, -self.cell, Y0)

    @property
    def raster(self):
        """What zonix is given: the file, or the array read from it."""
        return self.path if self.array is None else (self.array, self.transform)

    @property
    def where(self):
        return self.path.name if self.array is None else f"a NumPy array (read from {self.path.name})"

    def prepare_zones(self):
        """Zone raster of cell centres, and every feature's zone cells (gathered, and per window)."""
        from affine import Affine
        from rasterio.features import rasterize

        transform = Affine(self.cell, 0.0, X0, 0.0, -self.cell, Y0)
        zone = rasterize(((g, i + 1) for i, g in enumerate(self.geometries)), out_shape=(self.size, self.size),
                         transform=transform, fill=0, dtype="int32").ravel()
        inside = np.flatnonzero(zone)
        order = inside[np.argsort(zone[inside], kind="stable")]
        self.order = order
        self.zid = zone[order] - 1
        n = len(self.geometries)
        self.starts = np.searchsorted(self.zid, np.arange(n))
        ends = np.searchsorted(self.zid, np.arange(n), side="right")
        rows, cols = np.divmod(order, self.size)
        self.windows = []
        for i in range(n):
            if ends[i] == self.starts[i]:
                self.windows.append(None)
                continue
            r, c = rows[self.starts[i]:ends[i]], cols[self.starts[i]:ends[i]]
            r0, r1, c0, c1 = int(r.min()), int(r.max()) + 1, int(c.min()), int(c.max()) + 1
            mask = np.zeros((r1 - r0, c1 - c0), dtype=bool)
            mask[r - r0, c - c0] = True
            self.windows.append(((r0, r1), (c0, c1), mask))


# name -> (raster file, cell size, cell type, nodata, raster filler, features maker, feature count, seed,
#          stats, in memory)
JOBS = {
    "circles": ("circles", 30.0, "float32", None, float_rows(11), circles, 400, 12, ["count", "mean", "max"], False),
    "parcels": ("parcels", 10.0, "int16", INT_NODATA, class_rows(21), parcels, 30_000, 22,
                ["count", "mean", "majority"], False),
    "buffers": ("circles", 30.0, "float32", None, float_rows(11), buffers, 2_000, 13, ["count", "mean", "max"], True),
}


def make_jobs(names, quick):
    size = 2000 if quick else 6000
    share = 9 if quick else 1
    jobs = []
    for name in names:
        file, cell, dtype, nodata, fill, features, count, seed, stats, in_memory = JOBS[name]
        path = cache_dir() / f"{file}_{size}.tif"
        if not path.exists():
            print(f"writing {path}", file=sys.stderr)
            write_raster(path, size, cell, dtype, nodata, fill)
        jobs.append(Job(name, path, features(max(1, count // share), size, cell, seed), stats, nodata,
                        size, cell, in_memory))
    return jobs


# ---- the floor ----------------------------------------------------------------------------------

def reduce_cells(values, zid, n, stats, nodata):
    """count, mean and max/majority of every zone from its cells (grouped by zone, in zone order)."""
    if nodata is not None:
        keep = values != nodata
        values, zid = values[keep], zid[keep]
    count = np.bincount(zid, minlength=n).astype(float)
    total = np.bincount(zid, weights=values.astype(np.float64), minlength=n)
    with np.errstate(invalid="ignore", divide="ignore"):
        out = {"count": count, "mean": total / count}
    present = np.flatnonzero(count)
    starts = np.searchsorted(zid, present)
    if "max" in stats:
        top = np.full(n, np.nan)
        if len(present):
            top[present] = np.maximum.reduceat(values, starts)
        out["max"] = top
    if "majority" in stats:
        keys = zid.astype(np.int64) * 65536 + (values.astype(np.int64) + 32768)
        keys.sort()
        run = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]])
        length = np.diff(np.r_[run, len(keys)])
        run_zone = keys[run] >> 16
        longest = np.zeros(n, dtype=np.int64)
        np.maximum.at(longest, run_zone, length)
        first = run[length == longest[run_zone]]
        zone_of_first, where = np.unique(keys[first] >> 16, return_index=True)
        majority = np.full(n, np.nan)
        majority[zone_of_first] = (keys[first][where] & 0xFFFF) - 32768
        out["majority"] = majority
    return out


def floor_whole(job):
    import rasterio

    if job.array is not None:
        data = job.array
    else:
        with rasterio.open(job.path) as ds:
            data = ds.read(1)
    return reduce_cells(data.ravel()[job.order], job.zid, len(job.geometries), job.stats, job.nodata)


def floor_windows(job):
    import rasterio

    n = len(job.geometries)
    out = {stat: np.full(n, np.nan) for stat in job.stats}
    out["count"][:] = 0.0
    with rasterio.open(job.path) as ds:
        for i, window in enumerate(job.windows):
            if window is None:
                continue
            rows, cols, mask = window
            if job.array is not None:
                values = job.array[rows[0]:rows[1], cols[0]:cols[1]][mask]
            else:
                values = ds.read(1, window=(rows, cols))[mask]
            if job.nodata is not None:
                values = values[values != job.nodata]
            if not len(values):
                continue
            out["count"][i] = len(values)
            out["mean"][i] = values.astype(np.float64).sum() / len(values)
            if "max" in out:
                out["max"][i] = values.max()
            if "majority" in out:
                counts = np.bincount(values.astype(np.int64) + 32768)
                out["majority"][i] = int(np.argmax(counts)) - 32768
    return out


# ---- the contenders -----------------------------------------------------------------------------

def zonix_run(job, strategy, extra, threads=None):
    import zonix

    return zonix.zonal_stats(job.frame, job.raster, job.stats, strategy=strategy, threads=threads, **extra)


def rasterstats_run(job, limit):
    from rasterstats import zonal_stats

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if job.array is not None:
            return zonal_stats(job.geometries[:limit], job.array, affine=job.transform, stats=job.stats)
        return zonal_stats(job.geometries[:limit], str(job.path), stats=job.stats)


def thread_counts(given):
    """The engine thread counts of --threads, "all" as every core this process may use."""
    import zonix.cores

    counts = []
    for value in given:
        n = zonix.cores.available() if value == "all" else int(value)
        if n not in counts:
            counts.append(n)
    return counts


def load_average():
    return "/".join(f"{v:.1f}" for v in os.getloadavg())


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def strategy_supported(name):
    import shapely
    import zonix

    square = shapely.box(0.0, 0.0, 1.0, 1.0)
    try:
        zonix.zonal_stats([square], (np.ones((2, 2)), (0.0, 0.0, 2.0, 2.0)), "count", strategy=name)
    except ValueError:
        return False
    return True


def run_job(job, args):
    import geopandas
    import zonix

    job.frame = geopandas.GeoDataFrame(geometry=job.geometries, crs=CRS)
    limit = min(len(job.geometries), args.rasterstats_limit)
    extra = {}
    if args.cache_mb is not None:
        extra["block_cache_mb"] = args.cache_mb
    strategies = [s for s in ("auto", "feature", "raster") if strategy_supported(s)]
    counts = thread_counts(args.threads) if args.threads else []
    methods = {}
    for s in strategies:
        if not counts:
            methods[f"zonix {s}"] = lambda s=s: zonix_run(job, s, extra)
        for n in counts:
            methods[f"zonix {s} t={n}"] = lambda s=s, n=n: zonix_run(job, s, extra, n)
    if not args.no_rasterstats:
        methods["rasterstats"] = lambda: rasterstats_run(job, limit)
    methods["floor: whole"] = lambda: floor_whole(job)
    methods["floor: windows"] = lambda: floor_windows(job)

    # Imports and first-use set-up happen once, outside the timed runs.
    for strategy in strategies:
        zonix.zonal_stats(job.frame.iloc[:5], job.raster, job.stats, strategy=strategy, **extra)
    if not args.no_rasterstats:
        rasterstats_run(job, 5)

    times = {name: [] for name in methods}
    results = {}
    load_before = load_average()
    for _ in range(args.repeat):
        for name, fn in methods.items():
            seconds, results[name] = timed(fn)
            times[name].append(seconds)
    median = {name: statistics.median(t) for name, t in times.items()}
    n = len(job.geometries)
    if "rasterstats" in median:
        median["rasterstats"] *= n / limit  # scaled to the whole job
    floor_name = min(("floor: whole", "floor: windows"), key=median.get)
    floor = median[floor_name]

    load_after = load_average()
    print(f"\n{job.name}: {n} features on {job.size} x {job.size} {job.where} "
          f"(stats {', '.join(job.stats)}; medians of {args.repeat}, interleaved)")
    print(f"  {'method':<18}{'seconds':>9}{'us/feature':>12}{'/ floor':>9}{'rasterstats /':>15}   runs")
    for name, seconds in median.items():
        label = name + (" *" if name == floor_name else "")
        if name == "rasterstats" and limit < n:
            label += f" ({limit})"
        versus = f"{median['rasterstats'] / seconds:>15.2f}" if "rasterstats" in median else f"{'-':>15}"
        runs = " ".join(f"{t:.2f}" for t in times[name])
        print(f"  {label:<18}{seconds:>9.2f}{seconds / n * 1e6:>12.0f}{seconds / floor:>9.2f}{versus}   {runs}")
    if "rasterstats" in median and limit < n:
        print(f"  (rasterstats ran on the first {limit} features; its time is scaled by {n / limit:.1f})")
    if counts:
        sweep(job, median, strategies, counts, floor, load_before, load_after)
        for s in strategies:
            results[f"zonix {s}"] = results[f"zonix {s} t={counts[0]}"]
            for c in counts[1:]:
                other = results[f"zonix {s} t={c}"]
                if not all(other[stat].equals(results[f"zonix {s}"][stat]) for stat in job.stats):
                    raise SystemExit(f"{job.name}: zonix {s} on {c} threads differs from {counts[0]} thread(s)")
        print(f"  every thread count gives results identical to {counts[0]} thread(s)")
        small_call(job, counts, extra)
    check(job, results, strategies, limit)


def small_call(job, counts, extra, repeat=21):
    """A call of the job's first 100 features on one thread, with threads=None (the default) and on
    the most threads: the default must cost nothing that shows."""
    frame = job.frame.iloc[:100]
    seconds = {}
    runs = {"1": 1, "None": None, str(counts[-1]): counts[-1]}
    for _ in range(repeat):
        for label, n in runs.items():
            start = time.perf_counter()
            zonix_run_frame(frame, job, extra, n)
            seconds.setdefault(label, []).append(time.perf_counter() - start)
    shown = ", ".join(f"{statistics.median(seconds[label]) * 1e3:.1f} ms with threads={label}" for label in runs)
    print(f"  100 features: {shown} (medians of {repeat})")


def zonix_run_frame(frame, job, extra, threads):
    import zonix

    return zonix.zonal_stats(frame, job.raster, job.stats, threads=threads, **extra)


def sweep(job, median, strategies, counts, floor, load_before, load_after):
    """Seconds per strategy and thread count, with speed-up and efficiency against the first count."""
    base = counts[0]
    print(f"  threads sweep (load average 1/5/15 min: {load_before} before, {load_after} after):")
    print(f"  {'strategy':<10}" + "".join(f"{'t=' + str(c):>9}" for c in counts) +
          f"{'speed-up':>10}{'efficiency':>12}{'/ floor':>9}")
    for s in strategies:
        seconds = [median[f"zonix {s} t={c}"] for c in counts]
        speedup = seconds[0] / seconds[-1]
        efficiency = speedup * base / counts[-1]
        print(f"  {s:<10}" + "".join(f"{t:>9.3f}" for t in seconds) +
              f"{speedup:>9.2f}x{efficiency:>12.2f}{seconds[-1] / floor:>9.2f}")


def check(job, results, strategies, limit):
    """The figures are void if the methods disagree where they must agree."""
    whole, windows = results["floor: whole"], results["floor: windows"]
    for stat in job.stats:
        if not np.allclose(whole[stat], windows[stat], rtol=1e-12, equal_nan=True):
            raise SystemExit(f"{job.name}: the two floor ways disagree on {stat}")
    if "rasterstats" in results:
        counts = np.array([row["count"] or 0 for row in results["rasterstats"]], dtype=float)
        same = int(np.sum(counts == whole["count"][:limit]))
        print(f"  floor and rasterstats counts agree on {same} of {limit} features")
    frames = {s: results[f"zonix {s}"] for s in strategies}
    if "feature" in frames and "raster" in frames:
        worst = 0.0
        for stat in job.stats:
            a = frames["feature"][stat].to_numpy(float)
            b = frames["raster"][stat].to_numpy(float)
            both = ~(np.isnan(a) & np.isnan(b))
            scale = np.maximum(np.abs(a[both]), 1e-300)
            worst = max(worst, float(np.max(np.abs(a[both] - b[both]) / scale, initial=0.0)))
        identical = all(frames["feature"][s].equals(frames["raster"][s]) for s in job.stats)
        print(f"  zonix feature vs raster: {'identical' if identical else f'largest relative difference {worst:.2g}'}")
    if "auto" in frames:
        same = [s for s in ("feature", "raster") if s in frames and
                all(frames["auto"][stat].equals(frames[s][stat]) for stat in job.stats)]
        print(f"  zonix auto equals: {', '.join(same) or 'neither strategy'}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 x 2,000 rasters, a ninth of the features")
    parser.add_argument("--jobs", nargs="+", choices=tuple(JOBS), default=list(JOBS))
    parser.add_argument("--threads", nargs="+", metavar="N",
                        help="sweep zonix over these engine thread counts ('all': every core), e.g. 1 2 4 8 all")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rasterstats-limit", type=int, default=5000,
                        help="features rasterstats runs on (its time is scaled to the job)")
    parser.add_argument("--no-rasterstats", action="store_true")
    parser.add_argument("--cache-mb", type=float, help="block_cache_mb for zonix (default: its own)")
    parser.add_argument("--debug", action="store_true", help="show zonix's debug log (the chosen strategy)")
    args = parser.parse_args(argv)
    if args.debug:
        logging.basicConfig(level=logging.DEBUG, format="  %(name)s: %(message)s")
        for name in ("rasterio", "fiona", "pyogrio", "shapely"):
            logging.getLogger(name).setLevel(logging.WARNING)
    if not args.no_rasterstats:
        ensure_rasterstats()
    for job in make_jobs(args.jobs, args.quick):
        run_job(job, args)


if __name__ == "__main__":
    main()
