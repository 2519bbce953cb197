"""zonal_stats(..., workers=N) against one process: wall time, speed-up, efficiency, peak memory.

The job: a tiled float32 GeoTIFF of --cells cells (15 m cells, deflate, 256 x 256 tiles) and
--polygons round polygons of 15 to 400 m radius (log-uniform, so about 340 cells each on
average), stats count, mean, max and quantile(q=0.9). The data are made once into --cache
(default: $ZONIX_CACHE/bench or ~/.cache/zonix/bench), never into the repository.

Every run reads the vectors before its clock starts (the time is the engine's own work,
partitioning and transfers included), and every run starts in a fresh process: the single
process run in a process of its own, each worker count on a fresh LocalCluster (started before
the clock; its start-up time is printed apart). Speed-up and efficiency are given against the
single process and against one worker (which reads each partition's window in one piece, so it
can beat the single process by itself). Peak memory is the largest resident set of the single
process, or of any one worker. Every result is compared with the single process's, bit for bit.

    .venv/bin/python bench/scale_out.py                       # the full job, both strategies
    .venv/bin/python bench/scale_out.py --cells 25e6 --polygons 50000 --workers 1,2,4,8
"""

import argparse
import multiprocessing
import os
import resource
import sys
import time
from pathlib import Path

import numpy as np

STATS = ["count", "mean", "max", "quantile(q=0.9)"]
CELL = 15.0
X0, Y0 = 400_000.0, 5_300_000.0
CRS = "EPSG:32632"


def cache_folder(given):
    if given:
        return Path(given)
    base = os.environ.get("ZONIX_CACHE") or Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "zonix"
    return Path(base) / "bench"


def make_raster(path, side):
    import rasterio
    from affine import Affine

    rng = np.random.default_rng(1)
    profile = dict(driver="GTiff", width=side, height=side, count=1, dtype="float32", crs=CRS,
                   transform=Affine(CELL, 0, X0, 0, -CELL, Y0), nodata=-9999.0, tiled=True, blockxsize=256,
                   blockysize=256, compress="deflate")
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


def data(folder, cells, polygons):
    side = int(round(cells ** 0.5))
    folder.mkdir(parents=True, exist_ok=True)
    raster = folder / f"raster_{side}.tif"
    vectors = folder / f"polygons_{side}_{polygons}.parquet"
    if not raster.exists():
        print(f"making {raster} ({side} x {side} cells)", file=sys.stderr)
        make_raster(raster, side)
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


def _single(raster, vectors, strategy, queue):
    import geopandas as gpd

    import zonix

    frame = gpd.read_parquet(vectors)
    start = time.perf_counter()
    table = zonix.zonal_stats(frame, str(raster), STATS, strategy=strategy)
    seconds = time.perf_counter() - start
    queue.put((seconds, peak_mb(), table))


def single_process(raster, vectors, strategy):
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=_single, args=(raster, vectors, strategy, queue))
    process.start()
    result = queue.get()
    process.join()
    return result


def on_workers(raster, frame, strategy, workers):
    from distributed import Client, LocalCluster

    import zonix
    import zonix.distributed

    start = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=zonix.distributed.LOOPBACK_ANY_PORT) as cluster, Client(cluster) as client:
        started = time.perf_counter() - start
        start = time.perf_counter()
        table = zonix.zonal_stats(frame, str(raster), STATS, strategy=strategy, workers=workers)
        seconds = time.perf_counter() - start
        peaks = client.run(peak_mb)
    return seconds, max(peaks.values()), started, table


def identical(a, b):
    return list(a.columns) == list(b.columns) and all(
        a[name].to_numpy().tobytes() == b[name].to_numpy().tobytes() for name in a.columns)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=float, default=1e8, help="raster cells (a square)")
    parser.add_argument("--polygons", type=int, default=200_000)
    parser.add_argument("--workers", default=None,
                        help="comma-separated worker counts (default 1,2,4,8 and all cores but one)")
    parser.add_argument("--strategy", choices=("feature", "raster", "both"), default="both")
    parser.add_argument("--cache", help="folder for the generated data")
    args = parser.parse_args(argv)

    cores = os.cpu_count() or 1
    counts = ([int(w) for w in args.workers.split(",")] if args.workers
              else sorted({w for w in (1, 2, 4, 8, cores - 1) if 1 <= w < cores}))
    raster, vectors = data(cache_folder(args.cache), int(args.cells), args.polygons)
    import geopandas as gpd

    frame = gpd.read_parquet(vectors)
    strategies = ("feature", "raster") if args.strategy == "both" else (args.strategy,)
    print(f"{int(args.cells):,} cells, {args.polygons:,} polygons, stats {', '.join(STATS)}; {cores} cores")
    for strategy in strategies:
        seconds, peak, reference = single_process(raster, vectors, strategy)
        print(f"\nstrategy={strategy}")
        print(f"{'workers':>8} {'wall s':>8} {'speed-up':>9} {'efficiency':>11} {'vs 1 worker':>12} "
              f"{'efficiency':>11} {'peak MB':>9} {'cluster s':>10} identical")
        print(f"{'1 proc':>8} {seconds:8.1f} {1.0:9.2f} {1.0:11.2f} {'':>12} {'':>11} {peak:9.0f} {'':>10} -")
        one = None
        for workers in counts:
            took, worker_peak, started, table = on_workers(raster, frame, strategy, workers)
            one = took if workers == 1 else one
            speedup = seconds / took
            scaled = f"{one / took:12.2f} {one / took / workers:11.2f}" if one else f"{'':>12} {'':>11}"
            print(f"{workers:>8} {took:8.1f} {speedup:9.2f} {speedup / workers:11.2f} {scaled} {worker_peak:9.0f} "
                  f"{started:10.1f} {'yes' if identical(table, reference) else 'NO'}", flush=True)


if __name__ == "__main__":
    main()
