"""One process computes the features of the feature strategy in the order of a file's tiles:
each tile is decoded about once however the features are given, and the results and failures
are those of the input order."""

import geopandas as gpd
import numpy as np
import pytest
import rasterio
import shapely
from affine import Affine

import zonix
import zonix.blocks

SIDE, TILE, CELL = 128, 16, 10.0
STATS = ["count", "mean", "max", "quantile(q=0.9)", "cell_id"]


@pytest.fixture(scope="module")
def raster(tmp_path_factory):
    path = tmp_path_factory.mktemp("tile_order") / "r.tif"
    rng = np.random.default_rng(5)
    values = rng.normal(50, 10, (SIDE, SIDE)).astype(np.float32)
    values[rng.random(values.shape) < 0.05] = -1
    with rasterio.open(path, "w", driver="GTiff", width=SIDE, height=SIDE, count=1, dtype="float32",
                       transform=Affine(CELL, 0, 0, 0, -CELL, SIDE * CELL), nodata=-1, tiled=True,
                       blockxsize=TILE, blockysize=TILE) as ds:
        ds.write(values, 1)
    return str(path)


def _boxes(count=400):
    """Small boxes at random over the raster (some past its edge), given in random order, and a
    feature without geometry."""
    rng = np.random.default_rng(9)
    x, y = rng.uniform(-20, SIDE * CELL, count), rng.uniform(0, SIDE * CELL + 20, count)
    size = rng.uniform(1, 60, count)
    boxes = list(shapely.box(x, y - size, x + size, y))
    boxes[17] = None
    return boxes


def _decodes(monkeypatch):
    """The blocks BlockReader decodes, counted."""
    count = [0]
    original = zonix.blocks.BlockReader.decode

    def counted(self, dataset, row, col):
        count[0] += 1
        return original(self, dataset, row, col)
    monkeypatch.setattr(zonix.blocks.BlockReader, "decode", counted)
    return count


def test_features_at_random_decode_each_tile_once_with_the_input_orders_results(raster, monkeypatch):
    boxes = _boxes()
    # Room for 20 of the 64 tiles (and their masks): at random, a tile is dropped long before
    # the next feature on it comes.
    small = dict(block_cache_mb=20 * TILE * TILE * 5 / 2**20, threads=1, strategy="feature")
    decodes = _decodes(monkeypatch)
    ordered = zonix.zonal_stats(boxes, raster, STATS, **small)
    ordered_decodes = decodes[0]
    monkeypatch.setattr("zonix._partition.in_tile_order", lambda call: None)
    decodes[0] = 0
    given = zonix.zonal_stats(boxes, raster, STATS, **small)
    assert ordered_decodes <= 64 < 2 * 64 < decodes[0], "tiles decoded again and again"
    assert list(ordered.columns) == list(given.columns)
    for name in given.columns:
        a, b = ordered[name].to_numpy(), given[name].to_numpy()
        if b.dtype == object:  # the cells' ids, an array a feature
            assert all(x.dtype == y.dtype and x.tobytes() == y.tobytes() for x, y in zip(a, b)), name
        else:
            assert a.tobytes() == b.tobytes(), name
    whole = zonix.zonal_stats(boxes, raster, STATS, strategy="raster", threads=1)
    assert ordered["mean"].to_numpy().tobytes() == whole["mean"].to_numpy().tobytes()


def test_a_failure_names_the_feature_by_its_input_position(raster, monkeypatch):
    boxes = _boxes(60)
    # Only feature 41 covers the cells of the bottom-right tile, which cannot be read.
    boxes[41] = shapely.box((SIDE - 3) * CELL, CELL, SIDE * CELL, 3 * CELL)
    for i, box in enumerate(boxes):
        if i != 41 and box is not None and box.intersects(shapely.box(112 * CELL - 20, 0, SIDE * CELL, 16 * CELL + 20)):
            boxes[i] = shapely.box(0, SIDE * CELL - 5, 5, SIDE * CELL)
    original = zonix.blocks.BlockReader.decode

    def failing(self, dataset, row, col):
        if (row, col) == (SIDE // TILE - 1, SIDE // TILE - 1):
            raise RuntimeError("disk gone")
        return original(self, dataset, row, col)
    monkeypatch.setattr(zonix.blocks.BlockReader, "decode", failing)
    with pytest.raises(zonix.ProcessingError) as failed:
        zonix.zonal_stats(gpd.GeoDataFrame({"id": np.arange(60) * 3}, geometry=boxes), raster, "mean",
                          include_cols=["id"], strategy="feature", threads=1)
    assert failed.value.feature == 41
    assert str(failed.value).startswith("feature 41 (id=123): ")


def test_of_several_failures_the_first_in_input_order_is_named(raster, monkeypatch):
    # The tile order meets feature 41 (top-left tile) long before feature 10 (bottom-right tile);
    # in input order 10 fails first, and it is the one named.
    boxes = _boxes(60)
    boxes[10] = shapely.box((SIDE - 3) * CELL, CELL, SIDE * CELL, 3 * CELL)
    boxes[41] = shapely.box(CELL, (SIDE - 3) * CELL, 3 * CELL, (SIDE - 1) * CELL)
    corners = [shapely.box(112 * CELL - 20, 0, SIDE * CELL, 16 * CELL + 20),
               shapely.box(0, 112 * CELL - 20, 16 * CELL + 20, SIDE * CELL + 20)]
    for i, box in enumerate(boxes):
        if i not in (10, 41) and box is not None and any(box.intersects(c) for c in corners):
            boxes[i] = shapely.box(60 * CELL, 60 * CELL, 61 * CELL, 61 * CELL)
    original, original_run = zonix.blocks.BlockReader.decode, zonix.blocks.BlockReader.keep_run
    gone = {(SIDE // TILE - 1, SIDE // TILE - 1), (0, 0)}

    def failing(self, dataset, row, col):
        if (row, col) in gone:
            raise RuntimeError("disk gone")
        return original(self, dataset, row, col)

    def failing_run(self, dataset, row, col0, col1):  # read ahead on threads
        if any((row, col) in gone for col in range(col0, col1 + 1)):
            raise RuntimeError("disk gone")
        return original_run(self, dataset, row, col0, col1)
    monkeypatch.setattr(zonix.blocks.BlockReader, "decode", failing)
    monkeypatch.setattr(zonix.blocks.BlockReader, "keep_run", failing_run)
    frame = gpd.GeoDataFrame({"id": np.arange(60) * 3}, geometry=boxes)
    for threads in (1, 4):
        with pytest.raises(zonix.ProcessingError) as failed:
            zonix.zonal_stats(frame, raster, "mean", include_cols=["id"], strategy="feature", threads=threads)
        assert failed.value.feature == 10
        assert str(failed.value).startswith("feature 10 (id=30): ")
