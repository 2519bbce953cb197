"""When workers= pays: the figures behind zonix.distributed.worth_workers.

A job is computed in the calling process unless, spread over its local workers, it would save
more than they take to start (WORKER_START_SECONDS).

Measures, on this machine, (1) how long a local cluster of --workers processes takes to start and
to close (zonix's own, as a call without a Dask client starts it), (2) what one process takes for
jobs of several sizes over a tiled float32 GeoTIFF of 4000 x 4000 cells (stats count, mean, max
and quantile(q=0.9)), fitted as seconds per feature and per cell under the features' extents,
and (3) the same jobs on local workers, so that the size where workers start to pay shows. The
raster is made in a temporary folder and removed afterwards.

    .venv/bin/python bench/small_jobs.py
    .venv/bin/python bench/small_jobs.py --workers 8
"""

import argparse
import os
import tempfile
import time
from contextlib import ExitStack

import numpy as np

STATS = ["count", "mean", "max", "quantile(q=0.9)"]
SIDE, CELL = 4000, 10.0
CRS = "EPSG:32632"
# (features, radius in cells) of the jobs timed.
JOBS = [(20, 5), (1000, 5), (10000, 5), (100, 50), (1000, 50), (100, 300)]


def make_raster(path):
    import rasterio
    from affine import Affine
    cells = np.random.default_rng(0).random((SIDE, SIDE), dtype=np.float32)
    with rasterio.open(path, "w", driver="GTiff", width=SIDE, height=SIDE, count=1, dtype="float32", crs=CRS,
                       transform=Affine(CELL, 0, 0, 0, -CELL, SIDE * CELL), tiled=True, blockxsize=256,
                       blockysize=256) as dataset:
        dataset.write(cells, 1)


def features(count, radius):
    import geopandas as gpd
    import shapely
    rng = np.random.default_rng(count * 1000 + radius)
    reach = radius * CELL
    x = rng.uniform(reach, SIDE * CELL - reach, count)
    y = rng.uniform(reach, SIDE * CELL - reach, count)
    return gpd.GeoDataFrame(geometry=shapely.buffer(shapely.points(x, y), reach, quad_segs=4), crs=CRS)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args(argv)

    import zonix
    from zonix import distributed
    from zonix.sources import raster_sources

    starts = []
    for _ in range(3):
        start = time.perf_counter()
        cluster = distributed.Cluster(args.workers)
        cluster.__enter__()
        started = time.perf_counter()
        cluster.__exit__(None, None, None)
        starts.append((started - start, time.perf_counter() - started))
    print(f"local cluster of {args.workers} workers: start {min(s for s, _ in starts):.2f} s, "
          f"close {min(c for _, c in starts):.2f} s (best of 3)")

    with tempfile.TemporaryDirectory() as folder:
        raster = os.path.join(folder, "values.tif")
        make_raster(raster)
        zonix.zonal_stats(features(10, 5), raster, STATS)  # imports and GDAL's first open, off the clock
        rows = []
        print(f"{'features':>9} {'cells':>12} {'one process':>12} {'estimate':>9} {'workers':>8}")
        for count, radius in JOBS:
            frame = features(count, radius)
            with ExitStack() as stack:
                cells = distributed.cells_under(np.asarray(frame.geometry.array, dtype=object),
                                                 raster_sources(raster, "rasters", stack))
            alone = timed(lambda: zonix.zonal_stats(frame, raster, STATS))
            saved = distributed.WORKER_START_SECONDS
            distributed.WORKER_START_SECONDS = 0.0  # workers whatever the size
            try:
                spread = timed(lambda: zonix.zonal_stats(frame, raster, STATS, workers=args.workers))
            finally:
                distributed.WORKER_START_SECONDS = saved
            estimate = count * distributed.SECONDS_PER_FEATURE + cells * distributed.SECONDS_PER_CELL
            rows.append((count, cells, alone))
            print(f"{count:9d} {cells:12.3g} {alone:11.3f}s {estimate:8.3f}s {spread:7.2f}s")
        a = np.array([[r[0], r[1]] for r in rows])
        b = np.array([r[2] for r in rows])
        (per_feature, per_cell), *_ = np.linalg.lstsq(a, b, rcond=None)
        print(f"fit: {per_feature * 1e6:.1f} us per feature, {per_cell * 1e9:.1f} ns per cell under the features' "
              f"extents (zonix.distributed: {distributed.SECONDS_PER_FEATURE * 1e6:.0f} us, "
              f"{distributed.SECONDS_PER_CELL * 1e9:.0f} ns, and {distributed.WORKER_START_SECONDS:g} s to "
              f"start workers)")


if __name__ == "__main__":
    main()
