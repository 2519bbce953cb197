"""Whole zonal-statistics jobs through _zonix, timed for both processors.

Random polygons over a float32 NumPy raster; stats count, mean, min, max and median. Prints the
wall time of each processor, the time spent inside read_window (the Python side of every raster
read) and how many reads and cells that was.

    PYTHONPATH=<build>/python python bench/end_to_end.py [--polygons 2000] [--size 4000]

The feature, feature source and writer are the tests' own (tests/python/engine_doubles.py).
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import _zonix

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from engine_doubles import ArraySource, DictFeature, ListSource, RowWriter  # noqa: E402

STATS = ["count", "mean", "min", "max", "median"]


class TimedSource(ArraySource):
    """An in-memory raster on unit cells that times its read_window calls."""

    def __init__(self, data, name="dem"):
        super().__init__(data, name=name)
        self.reset()

    def reset(self):
        self.reads = 0
        self.cells = 0
        self.seconds = 0.0

    def read_window(self, x0, y0, nx, ny):
        start = time.perf_counter()
        window = self.data[y0 : y0 + ny, x0 : x0 + nx]
        self.seconds += time.perf_counter() - start
        self.reads += 1
        self.cells += nx * ny
        return window


def random_polygons(n, size, rng):
    """Star-shaped polygons of 12 to 40 vertices, radii from 2 to 150 cells (log-uniform)."""
    import shapely

    polygons = []
    for _ in range(n):
        k = int(rng.integers(12, 41))
        radius = float(np.exp(rng.uniform(np.log(2), np.log(150))))
        cx, cy = rng.uniform(radius, size - radius, 2)
        angles = np.sort(rng.uniform(0, 2 * np.pi, k))
        radii = radius * rng.uniform(0.5, 1.0, k)
        ring = np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)])
        polygons.append(shapely.to_wkb(shapely.Polygon(ring)))
    return polygons


def run(processor_class, wkbs, source):
    ops = [_zonix.Operation(stat, stat, source, None, {}) for stat in STATS]
    shapes = ListSource(DictFeature(geometry=w) for w in wkbs)  # made as the processor reads them
    writer = RowWriter()
    processor = processor_class(shapes, writer)
    for op in ops:
        processor.add_operation(op)
    source.reset()
    start = time.perf_counter()
    processor.process()
    return time.perf_counter() - start, writer.rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--polygons", type=int, default=2000)
    parser.add_argument("--size", type=int, default=4000, help="raster side in cells")
    parser.add_argument("--repeat", type=int, default=3, help="runs per processor; the best is shown")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    rng = np.random.default_rng(args.seed)
    data = rng.uniform(0, 1000, (args.size, args.size)).astype(np.float32)
    wkbs = random_polygons(args.polygons, args.size, rng)
    source = TimedSource(data)

    print(f"{args.polygons} polygons over a {args.size} x {args.size} float32 raster; stats {', '.join(STATS)}")
    print(f"{'processor':<28}{'total s':>10}{'features/s':>12}{'read_window s':>15}{'reads':>8}{'cells read':>14}")
    results = {}
    for label, cls in [("FeatureSequentialProcessor", _zonix.FeatureSequentialProcessor),
                       ("RasterSequentialProcessor", _zonix.RasterSequentialProcessor)]:
        best = None
        for _ in range(args.repeat):
            seconds, rows = run(cls, wkbs, source)
            if best is None or seconds < best[0]:
                best = (seconds, source.seconds, source.reads, source.cells)
        results[label] = rows
        seconds, read_seconds, reads, cells = best
        print(f"{label:<28}{seconds:>10.3f}{args.polygons / seconds:>12.0f}{read_seconds:>15.4f}{reads:>8}{cells:>14}")

    # Both strategies must give the same numbers for one raster; a benchmark of wrong work is void.
    a, b = results.values()
    for stat in STATS:
        x = np.array([r[stat] for r in a])
        y = np.array([r[stat] for r in b])
        if not np.allclose(x, y, rtol=1e-6, equal_nan=True):
            print(f"processors disagree on {stat}", file=sys.stderr)
            return 1
    covered = sum(r["count"] for r in a)
    print(f"covered cells in total: {covered:.0f} (mean {covered / args.polygons:.0f} per polygon)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
