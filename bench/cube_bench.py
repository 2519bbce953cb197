"""Regional means of daily cubes: zonix against a NumPy loop over each region's precomputed cell
fractions (the floor: one matrix-vector product per region over all steps).

Two cubes of 365 daily steps on global grids of longitudes and latitudes (float32, no missing
cells): 180 x 360 cells (1 degree) with 100 regions, and 720 x 1440 (0.25 degree) with 200. The
regions are irregular polygons of 3 to 15 degrees scattered over the globe. zonix computes
mean(tas) from a NumPy array (ArrayRaster with dim="time"), from an xarray DataArray (with the
strategy auto chooses, and with each of the two), from that DataArray in dask chunks of 30 steps,
and from a dask-backed DataArray whose chunks are made as they are computed (never the whole cube
in memory), whose peak of traced memory during the call is given against the size of one chunk.

    python bench/cube_bench.py                  # both cubes, medians of 3
    python bench/cube_bench.py --small --repeat 5
    python bench/cube_bench.py --peers          # adds regionmask on the small cube

Peers: regionmask (cell-centre masks and approximate fractions, then xarray's weighted mean; a
different method) is run on the small cube with --peers, when it is installed. Peers with exact
overlap methods are not run. The machine may be shared: the load average is printed with the
figures."""

import argparse
import os
import statistics
import time
import tracemalloc

# The loop on one core, as zonix runs here: BLAS's own threads would make the floor depend on how
# busy the machine is (set OPENBLAS_NUM_THREADS to choose otherwise).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the thread count that BLAS reads when loaded)

STEPS = 365
CHUNK = 30


def regions(count, seed):
    """`count` irregular polygons (star-shaped, 12 to 24 vertices), 3 to 15 degrees across."""
    from shapely.geometry import Polygon

    rng = np.random.default_rng(seed)
    shapes = []
    for _ in range(count):
        cx, cy = rng.uniform(-170, 170), rng.uniform(-60, 70)
        radius = rng.uniform(1.5, 7.5)
        n = int(rng.integers(12, 25))
        angles = np.sort(rng.uniform(0, 2 * np.pi, n))
        radii = radius * rng.uniform(0.6, 1.0, n)
        shapes.append(Polygon(np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)])))
    return shapes


def _cells(steps, rows, cols, rng):
    """Steps of noise around a field warm at the equator, made in place (no copy of the steps)."""
    cells = rng.standard_normal(size=(steps, rows, cols), dtype=np.float32)
    cells += (np.cos(np.radians(np.linspace(90, -90, rows)))[:, None] * 30).astype(np.float32)
    return cells


def cube(rows, cols, seed):
    return _cells(STEPS, rows, cols, np.random.default_rng(seed))


def lazy_cube(rows, cols, seed):
    """The same kind of cube as a dask array of CHUNK steps a chunk, each made when it is computed."""
    import dask.array as da

    def block(block_id=None):
        i = block_id[0]
        return _cells(min(CHUNK, STEPS - i * CHUNK), rows, cols, np.random.default_rng((seed, i)))

    chunks = ((CHUNK,) * (STEPS // CHUNK) + ((STEPS % CHUNK,) if STEPS % CHUNK else ()), (rows,), (cols,))
    return da.map_blocks(block, chunks=chunks, dtype=np.float32)


def data_array(cells, rows, cols):
    import pandas as pd
    import xarray as xr

    lat = 90 - (np.arange(rows) + 0.5) * 180 / rows
    lon = -180 + (np.arange(cols) + 0.5) * 360 / cols
    return xr.DataArray(cells, dims=("time", "lat", "lon"), name="tas",
                        coords={"time": pd.date_range("2001-01-01", periods=STEPS), "lat": lat, "lon": lon})


def fractions(shapes, rows, cols):
    """Each region's (window, fractions) from zonix.coverage, computed before the timing."""
    import zonix

    grid = (np.zeros((rows, cols), np.float32), (-180, -90, 180, 90))
    out = []
    for shape in shapes:
        fraction, transform = zonix.coverage(shape, grid)
        col0 = int(round((transform.c + 180) / (360 / cols)))
        row0 = int(round((90 - transform.f) / (180 / rows)))
        f = np.ma.filled(fraction, 0).astype(np.float32)
        out.append(((slice(row0, row0 + f.shape[0]), slice(col0, col0 + f.shape[1])), f))
    return out


def fractions_loop(cells, windows):
    """The floor: every region's fraction-weighted mean of every step."""
    means = np.empty((len(windows), cells.shape[0]), np.float32)
    for i, ((rows, cols), f) in enumerate(windows):
        means[i] = np.tensordot(cells[:, rows, cols], f, axes=((1, 2), (0, 1))) / f.sum()
    return means


def timed(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def peak_memory(function):
    """(peak bytes traced during the call, its result)."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    try:
        result = function()
        return tracemalloc.get_traced_memory()[1], result
    finally:
        tracemalloc.stop()


def regionmask_means(shapes, array):
    import regionmask

    regs = regionmask.Regions(shapes)
    weights = regs.mask_3D_frac_approx(array, drop=False)
    return array.weighted(weights).mean(dim=("lat", "lon")).transpose("region", "time").values


def run(rows, cols, count, repeat, peers):
    import zonix

    shapes = regions(count, seed=rows)
    cells = cube(rows, cols, seed=cols)
    windows = fractions(shapes, rows, cols)
    print(f"\n{STEPS} x {rows} x {cols} float32 ({cells.nbytes / 2**20:.0f} MiB), {count} regions, "
          f"{sum(int((f > 0).sum()) for _, f in windows)} covered cells per step")
    floor, want = timed(lambda: fractions_loop(cells, windows), repeat)
    print(f"  NumPy fractions loop           {floor:8.3f} s")
    extent = (-180, -90, 180, 90)
    forms = {
        "zonix, NumPy (ArrayRaster)": lambda: zonix.zonal_stats(
            shapes, {"tas": zonix.ArrayRaster(cells, extent=extent, dim="time")}, "mean(tas)", output="xarray"),
        "zonix, DataArray": lambda: zonix.zonal_stats(shapes, {"tas": data_array(cells, rows, cols)}, "mean(tas)",
                                                      output="xarray"),
        "zonix, DataArray, feature": lambda: zonix.zonal_stats(
            shapes, {"tas": data_array(cells, rows, cols)}, "mean(tas)", output="xarray", strategy="feature"),
        "zonix, DataArray, raster": lambda: zonix.zonal_stats(
            shapes, {"tas": data_array(cells, rows, cols)}, "mean(tas)", output="xarray", strategy="raster"),
    }
    for name, call in forms.items():
        seconds, got = timed(call, repeat)
        differs = float(np.nanmax(np.abs(got["tas_mean"].values - want)))
        print(f"  {name:30} {seconds:8.3f} s  {seconds / floor:5.1f} x the loop  (largest difference "
              f"{differs:.2g})")
    # Dask-backed: the cube above in chunks of CHUNK steps, as the loop reads it.
    chunked = data_array(cells, rows, cols).chunk({"time": CHUNK})
    seconds, got = timed(lambda: zonix.zonal_stats(shapes, {"tas": chunked}, "mean(tas)", output="xarray"), repeat)
    differs = float(np.nanmax(np.abs(got["tas_mean"].values - want)))
    print(f"  {'zonix, dask-backed DataArray':30} {seconds:8.3f} s  {seconds / floor:5.1f} x the loop  (largest "
          f"difference {differs:.2g})")
    # Memory: a cube whose chunks are made as they are computed, so that none is held before.
    lazy = data_array(lazy_cube(rows, cols, seed=cols), rows, cols)
    chunk = CHUNK * rows * cols * 4
    seconds, _ = timed(lambda: zonix.zonal_stats(shapes, {"tas": lazy}, "mean(tas)", output="xarray"), 1)
    memory, _ = peak_memory(lambda: zonix.zonal_stats(shapes, {"tas": lazy}, "mean(tas)", output="xarray"))
    # What making the chunks costs alone, one after another in this thread, as the call makes them.
    made, _ = timed(lambda: [block.compute(scheduler="sync") is None for block in lazy.data.blocks], 1)
    print(f"  {'zonix, dask chunks made lazily':30} {seconds:8.3f} s  (making the chunks alone: {made:.3f} s); "
          f"peak memory {memory / 2**20:.0f} MiB = {memory / chunk:.2f} chunks of {chunk / 2**20:.0f} MiB")
    if peers:
        try:
            seconds, got = timed(lambda: regionmask_means(shapes, data_array(cells, rows, cols)), 1)
        except ImportError:
            print("  regionmask is not installed (pip install regionmask)")
        else:
            differs = float(np.nanmedian(np.abs(got - want)))
            print(f"  {'regionmask + weighted mean':30} {seconds:8.3f} s  (median difference {differs:.2g})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="the small cube only")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peers", action="store_true", help="regionmask on the small cube")
    args = parser.parse_args()
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())} on {os.cpu_count()} cores; BLAS threads "
          f"{os.environ['OPENBLAS_NUM_THREADS']}")
    run(180, 360, 100, args.repeat, args.peers)
    if not args.small:
        run(720, 1440, 200, args.repeat, False)
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
