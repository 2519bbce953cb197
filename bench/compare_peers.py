"""Time zonix against rasterstats (a cell-centre method) on one job, and show how far apart they land.

The job: polygons of mixed sizes (from a third of a cell to a few hundred cells across) over a
5,000 x 5,000 float32 GeoTIFF with nodata, written to a temporary directory; statistics count,
sum, mean, min and max. zonix runs with both strategies; rasterstats with its defaults (a cell
counts when its centre is inside the polygon). Not a test: run it by hand.

    .venv/bin/python bench/compare_peers.py [--features 1000 10000] [--cells 5000] [--seed 7]
"""

import argparse
import math
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import rasterio
import shapely
from affine import Affine

import zonix

X0, Y0, CELL, NODATA = 500_000.0, 5_000_000.0, 10.0, -9999.0
STATS = ["count", "sum", "mean", "min", "max"]


def write_raster(path, size, rng):
    profile = dict(driver="GTiff", width=size, height=size, count=1, dtype="float32", nodata=NODATA,
                   crs="EPSG:32632", transform=Affine(CELL, 0.0, X0, 0.0, -CELL, Y0), tiled=True,
                   blockxsize=512, blockysize=512)
    with rasterio.open(path, "w", **profile) as dst:
        x = np.arange(size) * CELL
        for top in range(0, size, 500):
            rows = min(500, size - top)
            y = (top + np.arange(rows))[:, None] * CELL
            band = 500.0 + 200.0 * np.sin(x / 7000.0) * np.cos(y / 9000.0) + 30.0 * np.sin(x / 310.0 + y / 170.0)
            band = band + rng.normal(0.0, 5.0, band.shape)
            band[rng.random(band.shape) < 0.002] = NODATA
            dst.write(band.astype(np.float32), 1, window=((top, top + rows), (0, size)))


def polygons(count, size, rng):
    """Star-shaped polygons, radii log-uniform from 0.3 to 150 cells, centres anywhere on the raster."""
    extent = size * CELL
    cx = X0 + rng.uniform(0.0, extent, count)
    cy = Y0 - rng.uniform(0.0, extent, count)
    radius = CELL * np.exp(rng.uniform(math.log(0.3), math.log(150.0), count))
    shapes = []
    for x, y, r in zip(cx, cy, radius):
        angles = np.sort(rng.uniform(0.0, 2 * math.pi, 12))
        radii = r * rng.uniform(0.5, 1.0, 12)
        shapes.append(shapely.Polygon(np.c_[x + radii * np.cos(angles), y + radii * np.sin(angles)]))
    return shapes


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def compare(exact, centre):
    """Per stat: (rasterstats - zonix) over the features where both have a value, and how often
    rasterstats finds no cell at all where zonix covers part of one."""
    lines = []
    for stat in STATS:
        a = exact[stat].to_numpy(dtype=float)
        b = np.array([np.nan if row[stat] is None else row[stat] for row in centre], dtype=float)
        if stat in ("min", "max"):
            a = np.where(a == NODATA, np.nan, a)
        both = ~np.isnan(a) & ~np.isnan(b)
        diff = b[both] - a[both]
        relative = np.abs(diff) / np.where(a[both] == 0, np.nan, np.abs(a[both]))
        lines.append(f"  {stat:5s} mean difference {np.mean(diff):+.4g}   mean |difference| {np.mean(np.abs(diff)):.4g}"
                     f"   median |relative difference| {np.nanmedian(relative):.3%}")
    a = exact["count"].to_numpy()
    b = np.array([row["count"] or 0 for row in centre], dtype=float)
    missed = int(np.sum((a > 0) & (b == 0)))
    lines.append(f"  features with covered cells that rasterstats finds empty: {missed} of {len(a)}")
    small = a < 4
    if small.any():
        lines.append(f"  features under 4 cells: mean count {a[small].mean():.3f} (zonix) vs {b[small].mean():.3f} "
                     f"(rasterstats)")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--features", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--cells", type=int, default=5000, help="raster side in cells")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    from rasterstats import zonal_stats as centre_stats

    rng = np.random.default_rng(args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        raster = Path(tmp) / "dem.tif"
        seconds, _ = timed(lambda: write_raster(raster, args.cells, rng))
        print(f"raster {args.cells} x {args.cells} float32 written in {seconds:.1f} s")
        for count in args.features:
            shapes = polygons(count, args.cells, rng)
            print(f"\n{count} polygons, stats {', '.join(STATS)}")
            times = {}
            results = {}
            for strategy in ("feature", "raster"):
                times[f"zonix ({strategy})"], results[strategy] = timed(
                    lambda: zonix.zonal_stats(shapes, raster, STATS, strategy=strategy))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                times["rasterstats"], centre = timed(lambda: centre_stats(shapes, str(raster), stats=STATS))
            for tool, seconds in times.items():
                ratio = times["rasterstats"] / seconds
                print(f"  {tool:17s} {seconds:8.2f} s   rasterstats / this = {ratio:5.2f}")
            agree = all(np.allclose(results["feature"][s], results["raster"][s], rtol=1e-6, equal_nan=True)
                        for s in STATS)
            print(f"  zonix strategies agree: {agree}")
            print("\n".join(compare(results["feature"], centre)))


if __name__ == "__main__":
    main()
