"""strategy="auto" picks by the features and the rasters, says so, and gives the chosen strategy's results."""

import logging

import numpy as np
import pytest

rasterio = pytest.importorskip("rasterio")
shapely = pytest.importorskip("shapely")
from affine import Affine  # noqa: E402

import zonix  # noqa: E402

SIZE = 256
STATS = ["count", "mean", "max", "majority"]


@pytest.fixture(scope="module")
def tif(tmp_path_factory):
    """A 256 x 256 int16 file in 16 x 16 tiles (1 KiB each, 256 KiB in all)."""
    path = tmp_path_factory.mktemp("strategy") / "r.tif"
    data = np.random.default_rng(1).integers(0, 9, (SIZE, SIZE)).astype("int16")
    with rasterio.open(path, "w", driver="GTiff", width=SIZE, height=SIZE, count=1, dtype="int16", nodata=0,
                       transform=Affine(1.0, 0.0, 0.0, 0.0, -1.0, SIZE), tiled=True, blockxsize=16,
                       blockysize=16) as dst:
        dst.write(data, 1)
    return path


def squares(count, side, order="random", seed=2):
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(0, SIZE - side, (2, count))
    if order == "rows":  # row by row of tiles, as spatially sorted files are
        keep = np.lexsort((x, y // 16))
        x, y = x[keep], y[keep]
    return list(shapely.box(x, y, x + side, y + side))


def array_raster(extent=(0.0, 0.0, SIZE, SIZE)):
    return (np.random.default_rng(3).integers(0, 9, (SIZE, SIZE)).astype("int16"), extent, 0)


# Blocks of the raster strategy: 16 of 16 rows, one row of tiles each.
STRIPS = {"max_cells_in_memory": 16 * SIZE}

CASES = {
    # case: (features, rasters, options, strategy, words of the reason)
    "few large features": (lambda tif: squares(20, 60), lambda tif: tif, {}, "feature", "median height"),
    "many tiny features": (lambda tif: squares(10_000, 0.5), lambda tif: array_raster(), {"threads": 1}, "raster",
                           "10000 features, 10000 per block"),
    # On threads the feature strategy reads without Python: many features per block are no reason.
    "many tiny features on threads": (lambda tif: squares(10_000, 0.5), lambda tif: array_raster(), {"threads": 4},
                                      "feature", "10000 per block of the raster strategy, reads served from memory "
                                      "on 4 threads"),
    "rasters of two extents": (lambda tif: squares(10_000, 0.5),
                               lambda tif: {"a": array_raster(), "b": array_raster((0.0, 0.0, SIZE, SIZE + 1.0))},
                               {}, "feature", "one extent"),
    "many features per block of a file": (lambda tif: squares(1000, 2), lambda tif: tif, {"threads": 1, **STRIPS},
                                          "raster", "62 per block"),
    "files read directly": (lambda tif: squares(500, 2), lambda tif: tif, {"block_cache_mb": 0, "threads": 1},
                            "raster", "500 per block"),
    "blocks reread in this order": (lambda tif: squares(700, 2), lambda tif: tif,
                                    {"block_cache_mb": 0.02, **STRIPS}, "raster", "times each"),
    "blocks read once in this order": (lambda tif: squares(700, 2, "rows"), lambda tif: tif,
                                       {"block_cache_mb": 0.02, **STRIPS}, "feature", "from memory"),
    "few features per block": (lambda tif: squares(700, 2), lambda tif: tif, STRIPS, "feature",
                               "44 per block"),
}


@pytest.mark.parametrize("case", CASES)
def test_auto_picks_a_strategy_names_it_and_gives_its_results(case, tif, caplog):
    features, rasters, options, expected, words = CASES[case]
    shapes, given = features(tif), rasters(tif)
    stats = ["count", "mean"] if isinstance(given, dict) else STATS
    with caplog.at_level(logging.DEBUG, logger="zonix"):
        auto = zonix.zonal_stats(shapes, given, stats, **options)
    lines = [r.getMessage() for r in caplog.records if r.name == "zonix" and "strategy auto" in r.getMessage()]
    assert len(lines) == 1 and lines[0].startswith(f"strategy auto: {expected} (") and words in lines[0]
    chosen = zonix.zonal_stats(shapes, given, stats, strategy=expected, **options)
    assert auto.equals(chosen)
    if not isinstance(given, dict):  # one extent: the other strategy agrees too
        other = zonix.zonal_stats(shapes, given, stats, strategy="raster" if expected == "feature" else "feature",
                                  **options)
        assert auto.equals(other)


class Grid:
    """A raster that only says its grid, as the strategy reads it."""

    def __init__(self, extent, res):
        self._extent, self._res = extent, res

    def extent(self):
        return self._extent

    def res(self):
        return self._res


@pytest.mark.parametrize("extent, res", [((0.0, 0.0, 0.0, 0.0), (1.0, 1.0)), ((0.0, 0.0, 4.0, 4.0), (-1.0, 1.0))],
                         ids=["no cells", "negative cell width"])
def test_rasters_the_engine_cannot_block_leave_the_choice_to_the_feature_strategy(extent, res):
    # The engine refuses such rasters when it runs; choosing must not fail first.
    from zonix import strategy

    # Flat features, whose height no block is too short for.
    assert strategy.choose(squares(100, 0.0), [Grid(extent, res)], None) == "feature"
