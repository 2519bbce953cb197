"""Windows served from cached raster blocks are exactly the windows a direct read gives."""

import numpy as np
import pytest

rasterio = pytest.importorskip("rasterio")
shapely = pytest.importorskip("shapely")
from affine import Affine  # noqa: E402

import zonix  # noqa: E402
from zonix.blocks import BlockCache, cache_budgets  # noqa: E402
from zonix.sources import RasterioBandSource  # noqa: E402

ROWS, COLS = 45, 70  # edge blocks are partial both ways

# name -> (dtype, nodata, layout options, mask band)
LAYOUTS = {
    "tiles float32 nodata": ("float32", -1.0, dict(tiled=True, blockxsize=16, blockysize=16), False),
    "strips int16 nodata": ("int16", -9, dict(tiled=False, blockysize=3), False),
    "tiles uint16 mask band": ("uint16", None, dict(tiled=True, blockxsize=32, blockysize=16), True),
}


def write_tif(path, dtype, nodata, layout, mask_band, seed=3):
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 200, (ROWS, COLS)).astype(dtype)
    if nodata is not None:
        data[rng.random(data.shape) < 0.1] = nodata
    with rasterio.open(path, "w", driver="GTiff", width=COLS, height=ROWS, count=1, dtype=dtype, nodata=nodata,
                       transform=Affine(1.0, 0.0, 0.0, 0.0, -1.0, ROWS), **layout) as dst:
        dst.write(data, 1)
        if mask_band:
            dst.write_mask(np.where(rng.random(data.shape) < 0.2, 0, 255).astype("uint8"))
    return path


def windows(seed=5):
    """Random windows, then windows along every edge and corner and the whole raster."""
    rng = np.random.default_rng(seed)
    for _ in range(150):
        x0, y0 = int(rng.integers(0, COLS)), int(rng.integers(0, ROWS))
        yield x0, y0, int(rng.integers(1, COLS - x0 + 1)), int(rng.integers(1, ROWS - y0 + 1))
    yield from [(0, 0, COLS, ROWS), (COLS - 1, ROWS - 1, 1, 1), (0, ROWS - 1, COLS, 1), (COLS - 1, 0, 1, ROWS),
                (COLS - 5, ROWS - 7, 5, 7), (15, 15, 2, 2), (16, 16, 16, 16), (0, 0, 1, 1)]


def assert_same_window(cached, direct):
    assert type(cached) is type(direct)
    assert cached.dtype == direct.dtype and cached.shape == direct.shape
    np.testing.assert_array_equal(np.ma.getdata(cached), np.ma.getdata(direct))
    np.testing.assert_array_equal(np.ma.getmaskarray(cached), np.ma.getmaskarray(direct))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("budget", ["all", "two blocks"])
def test_cached_windows_equal_direct_reads(layout, budget, tmp_path):
    dtype, nodata, options, mask_band = LAYOUTS[layout]
    path = write_tif(tmp_path / "r.tif", dtype, nodata, options, mask_band)
    with rasterio.open(path) as ds:
        direct = RasterioBandSource(ds, 1, "r", "r")
        cached = RasterioBandSource(ds, 1, "r", "r")
        block_rows, block_cols = ds.block_shapes[0]
        block_bytes = block_rows * block_cols * (np.dtype(direct._dtype).itemsize + mask_band)
        cache = BlockCache(ROWS * COLS * 16 if budget == "all" else 2 * block_bytes)
        cached.use_blocks(cache)
        peak = 0
        for window in windows():
            assert_same_window(cached.read_window(*window), direct.read_window(*window))
            peak = max(peak, cache.used)
        assert 0 < peak <= cache.budget
        # A window reaching outside the raster, or empty, is answered as a direct read would be.
        for outside in [(-1, 0, 3, 3), (0, 0, COLS + 1, 1), (COLS - 2, ROWS - 2, 3, 2)]:
            with pytest.raises(IndexError, match="reaches outside"):
                cached.read_window(*outside)
        assert cached.read_window(3, 3, 0, 4).shape == direct.read_window(3, 3, 0, 4).shape == (4, 0)


def test_a_block_decoded_into_the_store_is_kept_without_a_copy_and_a_slice_of_one_is_copied():
    cache = BlockCache(1 << 20)
    whole = cache.store.new_block(3, 4, np.dtype("int16"))
    assert whole.flags.writeable and not whole.any()
    whole[:] = np.arange(12).reshape(3, 4)
    cells, valid = cache.put(1, 0, 0, whole, np.eye(3, 4, dtype=bool))
    assert np.shares_memory(cells, whole) and not whole.flags.writeable  # nothing writes a kept block
    np.testing.assert_array_equal(valid, 1 - np.eye(3, 4, dtype=np.int8))
    again, valid = cache.put(3, 0, 0, whole, None)  # taken over once: a block kept twice is copied
    assert not np.shares_memory(again, whole) and valid is None
    np.testing.assert_array_equal(again, whole)

    other = cache.store.new_block(3, 4, np.dtype("float64"))
    for part in (other[1:], other[:, 1:], other.T):
        cells, _ = cache.put(2, 0, 0, part, None)
        assert not np.shares_memory(cells, other)
        other[...] = 7.0  # the kept copy keeps the cells it was given
        np.testing.assert_array_equal(cells, np.zeros(part.shape))
        other[...] = 0.0



@pytest.mark.parametrize("with_mask", [False, True])
def test_a_row_of_blocks_kept_at_once_equals_its_blocks_kept_one_by_one(with_mask):
    # The prefetcher reads a run of blocks in one call and cuts it here; the last block is narrower.
    rng = np.random.default_rng(2)
    cells = rng.integers(-500, 500, (5, 11)).astype("int16")
    valid = np.where(rng.random(cells.shape) < 0.3, 0, 255).astype("uint8") if with_mask else None
    one_by_one, at_once = BlockCache(1 << 20), BlockCache(1 << 20)
    for col, c0 in enumerate(range(0, 11, 4), start=2):
        one_by_one.put(7, 1, col, cells[:, c0:c0 + 4], None if valid is None else valid[:, c0:c0 + 4] == 0)
    kept = at_once.put(7, 1, 3, np.full((5, 4), 9, "int16"), None)  # read meanwhile: left as it is
    at_once.store.put_run(7, 1, 2, 4, cells, valid)
    got = at_once.get(7, 1, 3)
    np.testing.assert_array_equal(got[0], kept[0])
    assert got[1] is None
    for col in (2, 4):
        want, got = one_by_one.get(7, 1, col), at_once.get(7, 1, col)
        np.testing.assert_array_equal(got[0], want[0])
        assert (got[1] is None) == (want[1] is None) == (not with_mask)
        if with_mask:
            np.testing.assert_array_equal(got[1], want[1])
    assert at_once.get(7, 1, 5) is None

def gdal_cache_setting():
    try:
        return rasterio.env.getenv().get("GDAL_CACHEMAX")
    except rasterio.errors.EnvError:
        return None


class CountingDataset:
    """A rasterio dataset that counts its reads and notes GDAL's cache bound during each."""

    def __init__(self, dataset):
        self._dataset = dataset
        self.reads = 0
        self.gdal_cache = set()

    def __getattr__(self, name):
        return getattr(self._dataset, name)

    def read(self, *args, **kwargs):
        self.reads += 1
        self.gdal_cache.add(gdal_cache_setting())
        return self._dataset.read(*args, **kwargs)


def small_squares(count, seed=9):
    rng = np.random.default_rng(seed)
    corners = rng.uniform(0.0, [COLS - 3.0, ROWS - 3.0], (count, 2))
    return [shapely.box(x, y, x + rng.uniform(0.3, 3.0), y + rng.uniform(0.3, 3.0)) for x, y in corners]


def test_each_block_is_read_once_per_call_with_gdal_bounded(tmp_path):
    path = write_tif(tmp_path / "r.tif", *LAYOUTS["tiles float32 nodata"])
    shapes = small_squares(300)
    with rasterio.open(path) as ds:
        counting = CountingDataset(ds)
        for _ in range(2):  # the blocks of one call are not kept for the next
            counting.reads = 0
            # On one thread every read goes through the dataset given; on more, blocks are also
            # decoded ahead on handles of the prefetcher's own.
            zonix.zonal_stats(shapes, counting, "count", strategy="feature", block_cache_mb=64, threads=1)
            assert counting.reads == 3 * 5  # the 16 x 16 blocks of 45 x 70 cells, each once
        assert counting.gdal_cache == {cache_budgets(64)[1]}
        assert gdal_cache_setting() is None  # the call's GDAL settings are gone
        counting.reads = 0
        zonix.zonal_stats(shapes, counting, "count", strategy="feature", block_cache_mb=0, threads=1)
        assert counting.reads == len(shapes)


@pytest.mark.parametrize("strategy", ["feature", "raster"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_results_do_not_depend_on_the_cache(strategy, layout, tmp_path):
    path = write_tif(tmp_path / "r.tif", *LAYOUTS[layout])
    rng = np.random.default_rng(4)
    shapes = small_squares(150) + [shapely.Point(rng.uniform(0, COLS), rng.uniform(0, ROWS)).buffer(rng.uniform(2, 20))
                                   for _ in range(20)]
    stats = ["count", "sum", "mean", "max", "majority", "values"]
    tables = [zonix.zonal_stats(shapes, path, stats, strategy=strategy, max_cells_in_memory=500,
                                block_cache_mb=size, threads=threads) for size in (0, 0.004, 64) for threads in (1, 4)]
    for table in tables[1:]:
        for stat in stats[:-1]:
            np.testing.assert_array_equal(table[stat].to_numpy(), tables[0][stat].to_numpy())
        for got, want in zip(table["values"], tables[0]["values"]):
            np.testing.assert_array_equal(got, want)


def test_a_prefetch_thread_that_fails_leaves_its_blocks_to_the_engine(tmp_path, monkeypatch):
    # A fault outside a block's decode (here: taking the next block) stopped the thread with the
    # blocks it had taken still expected, and escaped as an unhandled thread exception.
    from zonix import blocks

    path = write_tif(tmp_path / "r.tif", *LAYOUTS["tiles float32 nodata"])
    shapes = small_squares(300)
    want = zonix.zonal_stats(shapes, path, ["count", "sum"], strategy="feature", threads=1)
    escaped = []
    monkeypatch.setattr("threading.excepthook", escaped.append)
    taken = blocks.Prefetcher._take

    def failing_take(self):
        run = taken(self)
        if run is not None and any(item[1:] == (1, 1) for item in run):
            raise MemoryError("no room")
        return run

    monkeypatch.setattr(blocks.Prefetcher, "_take", failing_take)
    got = zonix.zonal_stats(shapes, path, ["count", "sum"], strategy="feature", threads=4)
    assert escaped == []
    for stat in ("count", "sum"):
        np.testing.assert_array_equal(got[stat].to_numpy(), want[stat].to_numpy())
