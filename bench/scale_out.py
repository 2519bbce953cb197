"""zonal_stats(..., workers=N) against one process: wall time, speed-up, efficiency, peak memory,
the client's time by phase and, for a raster served over HTTP, the bytes read.

The job: a tiled float32 GeoTIFF of --cells cells (15 m cells, deflate, --tile x --tile tiles) and
--polygons round polygons of 15 to 400 m radius (log-uniform, so about 340 cells each on
average), stats count, mean, max and quantile(q=0.9). The data are made once into --cache
(default: $ZONIX_CACHE/bench or ~/.cache/zonix/bench), never into the repository.

Every run reads the vectors before its clock starts (the time is the engine's own work,
partitioning and transfers included), and every run starts in a fresh process: the single
process run in a process of its own, each worker count on a fresh LocalCluster (started before
the clock; its start-up time is printed apart). Speed-up and efficiency are given against the
single process and against one worker (which reads each partition's tiles in one piece, so it
can beat the single process by itself). Peak memory is the largest resident set of the single
process, or of any one worker. Every result is compared with the single process's, bit for bit.
The load average of the machine is printed beside every figure: on a shared machine, a figure
taken while others compute says little.

--phases adds the client's time in each phase of the call (the "zonix.phases" log): everything
but waiting for the workers is the client's serial part, which no number of workers shortens.
--tasks adds the workers' side from Dask's task records: the tasks' compute summed (against one
worker's, what running side by side costs), when the workers start their first task, how far
apart they finish, and the file windows they read (bytes and seconds: their sum against one
worker's is the share read twice). It imports the package on the workers before the clock starts,
to count their reads. --repeat N runs every worker count N times, in turn, and gives the medians.
--http serves the raster as a Cloud-Optimized GeoTIFF (no overviews, so that its size is that of
its cells) from a range-request server on 127.0.0.1, reads it through /vsicurl/, and prints the
bytes served against the file's size.

    .venv/bin/python bench/scale_out.py                       # the full job, both strategies
    .venv/bin/python bench/scale_out.py --cells 25e6 --polygons 50000 --workers 1,2,4,8
    .venv/bin/python bench/scale_out.py --polygons 1000000 --workers 8 --strategy raster --phases
    .venv/bin/python bench/scale_out.py --http --workers 1,4,8 --strategy feature
    .venv/bin/python bench/scale_out.py --workers 1,8 --strategy feature --no-single --repeat 3 --tasks
"""

import argparse
import logging
import multiprocessing
import os
import resource
import sys
import time
from collections import defaultdict
from contextlib import nullcontext
from pathlib import Path

import numpy as np

STATS = ["count", "mean", "max", "quantile(q=0.9)"]
CELL = 15.0
X0, Y0 = 400_000.0, 5_300_000.0
CRS = "EPSG:32632"
# The phases in which the client waits for the workers, or works while they compute; every other
# one is work no number of workers shortens.
WAITING = ("wait", "feed", "compute")


def cache_folder(given):
    if given:
        return Path(given)
    base = os.environ.get("ZONIX_CACHE") or Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "zonix"
    return Path(base) / "bench"


def make_raster(path, side, tile):
    import rasterio
    from affine import Affine

    rng = np.random.default_rng(1)
    profile = dict(driver="GTiff", width=side, height=side, count=1, dtype="float32", crs=CRS,
                   transform=Affine(CELL, 0, X0, 0, -CELL, Y0), nodata=-9999.0, tiled=True, blockxsize=tile,
                   blockysize=tile, compress="deflate")
    tmp = path.with_suffix(".partial.tif")
    with rasterio.open(tmp, "w", **profile) as ds:
        cols = np.arange(side)
        for top in range(0, side, 1024):
            rows = np.arange(top, min(top + 1024, side))
            u, v = np.meshgrid(cols / 900.0, rows / 900.0)
            z = 400 + 120 * np.sin(u) * np.cos(1.3 * v) + 40 * np.sin(3.1 * u + v)
            z = z + rng.normal(0, 3.0, z.shape)
            z[rng.random(z.shape) < 0.002] = -9999.0
            ds.write(z.astype(np.float32), 1, window=((top, top + len(rows)), (0, side)))
    tmp.rename(path)


def make_cog(source, path, tile):
    """`source` as a Cloud-Optimized GeoTIFF of tile x tile tiles, without overviews."""
    import rasterio
    from rasterio.shutil import copy

    tmp = path.with_suffix(".partial.tif")
    with rasterio.open(source) as ds:
        copy(ds, tmp, driver="COG", blocksize=tile, compress="deflate", overviews="NONE")
    tmp.rename(path)


def make_polygons(path, count, side):
    import geopandas as gpd
    import shapely

    rng = np.random.default_rng(2)
    size = side * CELL
    radius = np.exp(rng.uniform(np.log(15.0), np.log(400.0), count))
    x = X0 + rng.uniform(0, size, count)
    y = Y0 - rng.uniform(0, size, count)
    shapes = shapely.buffer(shapely.points(x, y), radius, quad_segs=8)
    frame = gpd.GeoDataFrame({"id": np.arange(count)}, geometry=shapes, crs=CRS)
    tmp = path.with_suffix(".partial.parquet")
    frame.to_parquet(tmp)
    tmp.rename(path)


def data(folder, cells, polygons, tile, cog):
    side = int(round(cells ** 0.5))
    folder.mkdir(parents=True, exist_ok=True)
    raster = folder / (f"raster_{side}.tif" if tile == 256 else f"raster_{side}_{tile}.tif")
    vectors = folder / f"polygons_{side}_{polygons}.parquet"
    if not raster.exists():
        print(f"making {raster} ({side} x {side} cells)", file=sys.stderr)
        make_raster(raster, side, tile)
    if cog:
        served = folder / f"cog_{side}_{tile}.tif"
        if not served.exists():
            print(f"making {served}", file=sys.stderr)
            make_cog(raster, served, tile)
        raster = served
    if not vectors.exists():
        print(f"making {vectors}", file=sys.stderr)
        make_polygons(vectors, polygons, side)
    return raster, vectors


def peak_mb():
    """This process's peak resident memory. Not ru_maxrss: Linux carries that across exec, so a
    freshly started worker would report the size of the process that started it."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class PhaseLog(logging.Handler):
    """Seconds by phase of the "zonix.phases" records while installed."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seconds = defaultdict(float)

    def emit(self, record):
        name, seconds = record.args
        self.seconds[name] += float(seconds)

    def __enter__(self):
        logger = logging.getLogger("zonix.phases")
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        logging.getLogger("zonix.phases").removeHandler(self)
        return False


def _single(raster, vectors, strategy, queue):
    import geopandas as gpd

    import zonix

    frame = gpd.read_parquet(vectors)
    with PhaseLog() as phases:
        start = time.perf_counter()
        table = zonix.zonal_stats(frame, str(raster), STATS, strategy=strategy)
        seconds = time.perf_counter() - start
    queue.put((seconds, peak_mb(), table, dict(phases.seconds)))


def single_process(raster, vectors, strategy):
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=_single, args=(raster, vectors, strategy, queue))
    process.start()
    result = queue.get()
    process.join()
    return result


def on_workers(raster, frame, strategy, workers, tasks=False):
    from distributed import Client, LocalCluster, get_task_stream

    import zonix
    import zonix.distributed

    start = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=zonix.distributed.LOOPBACK_ANY_PORT) as cluster, Client(cluster) as client:
        started = time.perf_counter() - start
        if tasks:
            client.run(count_reads)
        with PhaseLog() as phases, get_task_stream(client) if tasks else nullcontext() as stream:
            began = time.time()
            start = time.perf_counter()
            table = zonix.zonal_stats(frame, str(raster), STATS, strategy=strategy, workers=workers)
            seconds = time.perf_counter() - start
        peaks = client.run(peak_mb)
        report = None
        if tasks:
            reads = np.sum(list(client.run(count_reads).values()), axis=0)
            report = (f"{task_text(stream.data, began, began + seconds)}; files read {reads[1] / 2**20:.0f} MB of "
                      f"cells in {reads[0]:.0f} reads, {reads[2]:.1f} s")
    return seconds, max(peaks.values()), started, table, dict(phases.seconds), report


def count_reads():
    """(reads, bytes, seconds) of the file windows this worker has read since the last call, which
    starts counting on the first."""
    from zonix import sources

    source = sources.RasterioBandSource
    counts = getattr(source, "bench_counts", None)
    if counts is None:
        counts = source.bench_counts = [0, 0, 0.0]
        read = source.read_window

        def counted(self, x0, y0, nx, ny):
            start = time.perf_counter()
            cells = read(self, x0, y0, nx, ny)
            counts[0] += 1
            counts[1] += cells.nbytes
            counts[2] += time.perf_counter() - start
            return cells
        source.read_window = counted
    taken = list(counts)
    counts[:] = [0, 0, 0.0]
    return taken


def task_text(records, began, ended):
    """The workers' side of a call from Dask's task records: the tasks' compute summed (against one
    worker's, it shows what running side by side costs each task), how long the workers wait for
    their first task, and how far apart they finish (the imbalance at the end)."""
    first, last, busy = {}, {}, defaultdict(float)
    count = 0
    for record in records:
        if "-ready-" in str(record.get("key")):  # a worker's warm-up, not a partition
            continue
        for span in record.get("startstops", ()):
            if span["action"] != "compute":
                continue
            worker = record["worker"]
            count += 1
            busy[worker] += span["stop"] - span["start"]
            first[worker] = min(first.get(worker, span["start"]), span["start"])
            last[worker] = max(last.get(worker, span["stop"]), span["stop"])
    if not busy:
        return "no task records"
    starts = sorted(v - began for v in first.values())
    ends = sorted(ended - v for v in last.values())
    idle = sum(ended - began - v for v in busy.values()) / len(busy)
    return (f"{count} partitions, compute {sum(busy.values()):.1f} s; first task after {starts[0]:.2f}-"
            f"{starts[-1]:.2f} s, last ends {ends[0]:.2f}-{ends[-1]:.2f} s before the call; a worker idles "
            f"{idle:.2f} s on average")


def identical(a, b):
    return list(a.columns) == list(b.columns) and all(
        a[name].to_numpy().tobytes() == b[name].to_numpy().tobytes() for name in a.columns)


def load():
    return f"{os.getloadavg()[0]:.1f}"


def phase_text(seconds):
    serial = sum(v for name, v in seconds.items() if name not in WAITING)
    parts = ", ".join(f"{name} {v:.2f}" for name, v in seconds.items())
    return f"client serial {serial:.2f} s ({parts})"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=float, default=1e8, help="raster cells (a square)")
    parser.add_argument("--polygons", type=int, default=200_000)
    parser.add_argument("--workers", default=None,
                        help="comma-separated worker counts (default 1,2,4,8 and all cores but one)")
    parser.add_argument("--strategy", choices=("feature", "raster", "both"), default="both")
    parser.add_argument("--tile", type=int, default=256, help="tile side of the raster, in cells")
    parser.add_argument("--phases", action="store_true", help="the client's time by phase")
    parser.add_argument("--tasks", action="store_true",
                        help="the workers' compute, first start and end spread from Dask's task records")
    parser.add_argument("--http", action="store_true", help="read the raster as a COG served over HTTP")
    parser.add_argument("--no-single", action="store_true",
                        help="skip the single process (no speed-up against it, no bit-for-bit check)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of every worker count, taken in turn, and their medians")
    parser.add_argument("--cache", help="folder for the generated data")
    args = parser.parse_args(argv)

    cores = os.cpu_count() or 1
    counts = ([int(w) for w in args.workers.split(",")] if args.workers
              else sorted({w for w in (1, 2, 4, 8, cores - 1) if 1 <= w < cores}))
    raster, vectors = data(cache_folder(args.cache), int(args.cells), args.polygons, args.tile, args.http)
    import geopandas as gpd

    frame = gpd.read_parquet(vectors)
    strategies = ("feature", "raster") if args.strategy == "both" else (args.strategy,)
    serving = nullcontext(None)
    if args.http:
        sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
        from range_server import RangeServer
        serving = RangeServer(raster.parent)
    print(f"{int(args.cells):,} cells in {args.tile} x {args.tile} tiles, {args.polygons:,} polygons, stats "
          f"{', '.join(STATS)}; {cores} cores" + (f"; a COG of {raster.stat().st_size / 2**20:.0f} MB over HTTP"
                                                  if args.http else ""))
    with serving as server:
        path = f"/vsicurl/{server.url}/{raster.name}" if server is not None else str(raster)

        def served():
            if server is None:
                return ""
            stats = server.stats()
            server.reset()
            return f"{stats['served'] / raster.stat().st_size:7.2f}x"

        for strategy in strategies:
            print(f"\nstrategy={strategy}")
            print(f"{'workers':>8} {'wall s':>8} {'speed-up':>9} {'efficiency':>11} {'vs 1 worker':>12} "
                  f"{'efficiency':>11} {'peak MB':>9} {'cluster s':>10} {'served':>8} identical  load")
            reference, seconds = None, None
            if not args.no_single:
                if server is not None:
                    server.reset()
                before = load()
                seconds, peak, reference, phases = single_process(path, vectors, strategy)
                print(f"{'1 proc':>8} {seconds:8.1f} {1.0:9.2f} {1.0:11.2f} {'':>12} {'':>11} {peak:9.0f} {'':>10} "
                      f"{served():>8} {'-':>9}  {before}-{load()}")
                if args.phases:
                    print(f"{'':>8} {phase_text(phases)}")
            one = None
            walls = defaultdict(list)
            for workers in [w for _ in range(args.repeat) for w in counts]:
                if server is not None:
                    server.reset()
                before = load()
                took, worker_peak, started, table, phases, tasks = on_workers(path, frame, strategy, workers,
                                                                              args.tasks)
                read = served()
                walls[workers].append(took)
                one = took if workers == 1 else one
                speedup = f"{seconds / took:9.2f} {seconds / took / workers:11.2f}" if seconds else f"{'':>9} {'':>11}"
                scaled = f"{one / took:12.2f} {one / took / workers:11.2f}" if one else f"{'':>12} {'':>11}"
                same = "-" if reference is None else ("yes" if identical(table, reference) else "NO")
                print(f"{workers:>8} {took:8.1f} {speedup} {scaled} {worker_peak:9.0f} {started:10.1f} {read:>8} "
                      f"{same:>9}  {before}-{load()}", flush=True)
                if args.phases:
                    print(f"{'':>8} {phase_text(phases)}", flush=True)
                if tasks:
                    print(f"{'':>8} {tasks}", flush=True)
            if args.repeat > 1:
                medians = {workers: float(np.median(times)) for workers, times in walls.items()}
                text = ", ".join(f"{workers}: {m:.2f} s" + (f" ({medians[1] / m / workers:.2f})" if 1 in medians
                                                            else "") for workers, m in medians.items())
                print(f"medians of {args.repeat} runs (efficiency against one worker): {text}", flush=True)


if __name__ == "__main__":
    main()
