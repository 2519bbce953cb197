"""Through the package, on grids whose cell size and origin are not exact in binary: shapes whose
vertices are the raster's own cell corners, computed as its affine transform computes them, give
the same results in both strategies and every block size, and a cell the shape touches only along
an edge or at a corner enters no statistic."""

import numpy as np
import pytest
import shapely
from affine import Affine

from zonix import zonal_stats

STRATEGIES = ["feature", "raster"]
BLOCKS = [1_000_000, 7, 3, 1]

# 10 x 13 cells of 1 x 0.2 near 1e7, and square cells of 25.525... as GIS rasters have them.
FIFTHS = Affine(1.0, 0, 10000350.0, 0, -0.2, -9999844.0)
TRACED = Affine(25.52514657450613, 0, 244300.61494985913, 0, -25.52514657450613, 1000868.7876863468)


def every_layout(geometries, values, transform, stats, raster=None):
    """The results of every strategy and block size, as (label, DataFrame); `raster` is given
    in place of (values, transform) when set."""
    raster = (values, transform) if raster is None else raster
    return [(f"{strategy}, {cells} cells",
             zonal_stats(geometries, {"v": raster}, stats, strategy=strategy, max_cells_in_memory=cells))
            for strategy in STRATEGIES for cells in BLOCKS]


def data_array(values, transform):
    """The values as a DataArray whose coordinates are the cell centres and whose grid mapping
    records the transform, as rioxarray opens a GeoTIFF."""
    xarray = pytest.importorskip("xarray")
    rows, cols = values.shape
    x = [(transform @ (c + 0.5, 0.5))[0] for c in range(cols)]
    y = [(transform @ (0.5, r + 0.5))[1] for r in range(rows)]
    gdal = " ".join(repr(float(v)) for v in (transform.c, transform.a, transform.b, transform.f, transform.d,
                                              transform.e))
    ref = xarray.DataArray(0, attrs={"GeoTransform": gdal})
    return xarray.DataArray(values, dims=("y", "x"), coords={"x": x, "y": y, "spatial_ref": ref})


def test_a_line_on_a_row_edge_counts_in_the_row_below_in_every_layout():
    values = np.arange(130, dtype=np.float64).reshape(10, 13)
    # Along the edge y = ytop - 6 dy for one cell, then up across four rows.
    edge = FIFTHS.f - 6 * 0.2
    line = shapely.LineString([(10000363, edge), (10000362, edge), (10000359, -9999844.4)])
    # The piece on the edge lies in row 6 (the cell below), column 12; the sloped piece crosses
    # cells away from their edges, measured by shapely.
    rows, cols = np.indices(values.shape)
    sloped = shapely.LineString(line.coords[1:])
    cells = shapely.box(FIFTHS.c + cols, FIFTHS.f - 0.2 * (rows + 1), FIFTHS.c + cols + 1, FIFTHS.f - 0.2 * rows)
    expected = values[6, 12] * 1.0 + float((values * shapely.length(shapely.intersection(cells, sloped))).sum())
    for label, result in every_layout([line], values, FIFTHS, ["sum"]):
        assert result["sum"][0] == pytest.approx(expected, rel=2**-22), label


def test_a_triangle_touching_cells_at_a_corner_takes_only_its_own_cell():
    values = np.arange(130, dtype=np.float64).reshape(10, 13)
    # In cell (row 1, column 0), with a vertex on its lower right corner, the corner of three
    # cells it only touches.
    x, y = FIFTHS @ (1, 2)
    triangle = shapely.Polygon([(x, y), (x - 0.3, y + 0.05), (x - 0.1, y + 0.15)])
    for label, result in every_layout([triangle], values, FIFTHS, ["min", "max", "variety"]):
        assert list(result.loc[0]) == [13, 13, 1], label


@pytest.mark.parametrize("form", ["array", "xarray"])
def test_cells_traced_from_the_transform_give_their_own_value(form):
    rows, cols, transform = 9, 12, TRACED
    values = np.arange(rows * cols, dtype=np.int32).reshape(rows, cols)
    raster = data_array(values, transform) if form == "xarray" else None
    cells = [shapely.Polygon([transform @ (c, r), transform @ (c + 1, r), transform @ (c + 1, r + 1),
                              transform @ (c, r + 1)])
             for r in range(rows) for c in range(cols)]
    for label, result in every_layout(cells, values, transform, ["variety", "min", "max", "count"], raster):
        assert (result["variety"] == 1).all(), label
        assert (result["min"] == values.ravel()).all(), label
        assert (result["max"] == values.ravel()).all(), label
        assert (result["count"] == 1).all(), label


def test_patches_vectorised_from_a_classified_raster_hold_only_their_class():
    features = pytest.importorskip("rasterio.features")
    rng = np.random.default_rng(20250318)
    # Classes in patches of a few cells: a coarse random field, enlarged and shifted.
    classes = np.kron(rng.integers(0, 4, (8, 8)), np.ones((3, 3), dtype=np.int64))[1:, 2:].astype(np.int32)
    patches = [(shapely.geometry.shape(g), v) for g, v in features.shapes(classes, transform=TRACED)]
    assert len(patches) > 20
    geometries = [g for g, _ in patches]
    own = [int(v) for _, v in patches]
    areas = np.array([g.area for g in geometries]) / (TRACED.a * -TRACED.e)
    for label, result in every_layout(geometries, classes, TRACED, ["variety", "min", "max", "count"]):
        assert (result["variety"] == 1).all(), label
        assert list(result["min"]) == own, label
        assert list(result["max"]) == own, label
        np.testing.assert_allclose(result["count"], areas, rtol=1e-6, err_msg=label)
