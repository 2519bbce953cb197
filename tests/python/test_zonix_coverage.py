"""zonix.coverage and zonix.plot_coverage: the engine's covered fractions of a geometry's cells,
checked against an independent overlay, and the data a picture of them is drawn from."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import shapely  # noqa: E402
from affine import Affine  # noqa: E402
from shapely.geometry import box, mapping  # noqa: E402

import _zonix  # noqa: E402
import zonix  # noqa: E402

# 6 rows x 8 columns of cells 2 wide and 1 high, from (10, 20); one cell holds no data.
EXTENT = (10.0, 20.0, 26.0, 26.0)
DX, DY = 2.0, 1.0
VALUES = np.arange(48, dtype=np.float32).reshape(6, 8)
VALUES[2, 3] = -1
RASTER = (VALUES, EXTENT, -1)


def overlay(geometry, row0, col0, shape):
    """Per-cell share of each cell's area inside `geometry`, by GEOS intersection."""
    out = np.zeros(shape)
    for r in range(shape[0]):
        for c in range(shape[1]):
            x0, y1 = EXTENT[0] + (col0 + c) * DX, EXTENT[3] - (row0 + r) * DY
            out[r, c] = box(x0, y1 - DY, x0 + DX, y1).intersection(geometry).area / (DX * DY)
    return out


SHAPES = [
    ("box inside", box(13, 21.5, 18, 24.25)),
    ("triangle over the void", shapely.Polygon([(11, 20.5), (25, 22), (16, 25.5)])),
    ("holed", box(12, 21, 22, 25).difference(box(15, 22, 19, 24))),
    ("reaching out", box(22, 24, 30, 30)),
    ("GeoJSON", mapping(box(10, 20, 11, 20.5))),
]


@pytest.mark.parametrize("name,geometry", SHAPES, ids=[s[0] for s in SHAPES])
def test_fractions_are_the_overlay_of_every_cell(name, geometry):
    fractions, transform = zonix.coverage(geometry, RASTER)
    shape = shapely.geometry.shape(geometry) if isinstance(geometry, dict) else geometry
    assert isinstance(transform, Affine) and (transform.a, transform.e) == (DX, -DY)
    col0, row0 = (transform.c - EXTENT[0]) / DX, (EXTENT[3] - transform.f) / DY
    assert col0 == int(col0) and row0 == int(row0)
    want = overlay(shape, int(row0), int(col0), fractions.shape)
    # Fractions are single precision; every covered cell is unmasked, cells without data too.
    np.testing.assert_allclose(fractions.filled(0), want, rtol=0, atol=2e-7)
    np.testing.assert_array_equal(np.ma.getmaskarray(fractions), want == 0)
    # The window holds the geometry's cells within the raster, and nothing more.
    gx0, gy0, gx1, gy1 = shapely.bounds(shape)
    assert transform.c <= max(gx0, EXTENT[0]) < transform.c + DX
    assert transform.f >= min(gy1, EXTENT[3]) > transform.f - DY


def test_lines_give_their_length_in_every_cell():
    line = shapely.LineString([(11, 20.5), (25, 25.5)])
    fractions, transform = zonix.coverage(line, RASTER)
    assert fractions.sum() == pytest.approx(line.length, rel=1e-6)
    first = shapely.box(10, 20, 12, 21).intersection(line).length
    assert fractions[-1, 0] == pytest.approx(first, rel=1e-6)


def test_a_point_covers_the_cell_holding_it_wholly():
    # On the edge between columns 2 and 3: the cell on its right.
    fractions, transform = zonix.coverage(shapely.Point(16, 22.5), RASTER)
    assert fractions.shape == (1, 1) and fractions[0, 0] == 1.0
    assert (transform.c, transform.f) == (16.0, 23.0)


@pytest.mark.parametrize("geometry,raster,message", [
    (box(100, 100, 101, 101), RASTER, r"do not reach the raster \(10, 20, 26, 26\)"),
    (box(11, 21, 12, 22), (np.stack([VALUES, VALUES]), EXTENT), r"one band, but 2 were given \('raster_1', 'raster_2'\)"),
    (shapely.GeometryCollection([shapely.Point(11, 21), box(11, 21, 12, 22)]), RASTER, "mixing Point, Polygon"),
])
def test_what_cannot_be_shown_is_refused(geometry, raster, message):
    with pytest.raises(ValueError, match=message):
        zonix.coverage(geometry, raster)


def test_plot_draws_values_fractions_and_outline():
    holed = box(12, 21, 22, 25).difference(box(15, 22, 19, 24))
    fractions, transform = zonix.coverage(holed, RASTER)
    ax = zonix.plot_coverage(holed, RASTER)
    values_image, fractions_image = ax.images
    # The picture's window is the coverage window and one cell around it, inside the raster.
    rows, cols = fractions.shape
    row0, col0 = int((EXTENT[3] - transform.f) / DY) - 1, int((transform.c - EXTENT[0]) / DX) - 1
    window = VALUES[row0:row0 + rows + 2, col0:col0 + cols + 2]
    shown = values_image.get_array()
    np.testing.assert_array_equal(shown.filled(-1), window)
    np.testing.assert_array_equal(np.ma.getmaskarray(shown), window == -1)
    drawn = fractions_image.get_array()
    np.testing.assert_array_equal(drawn[1:-1, 1:-1].filled(0), fractions.filled(0))
    assert np.ma.getmaskarray(drawn)[[0, -1], :].all() and np.ma.getmaskarray(drawn)[:, [0, -1]].all()
    x0, y1 = EXTENT[0] + col0 * DX, EXTENT[3] - row0 * DY
    assert values_image.get_extent() == fractions_image.get_extent() == [x0, x0 + (cols + 2) * DX,
                                                                         y1 - (rows + 2) * DY, y1]
    # One line per ring, through the ring's vertices; a small window shows each cell's fraction.
    rings = [holed.exterior, *holed.interiors]
    assert len(ax.lines) == 2
    for line, ring in zip(ax.lines, rings):
        np.testing.assert_array_equal(np.column_stack(line.get_data()), np.asarray(ring.coords))
    assert sorted(float(t.get_text()) for t in ax.texts) == sorted(float(f"{v:.2g}") for v in fractions.compressed())
    # The fractions are opaque: a wholly covered cell has one colour whatever its value; each
    # image has its colour bar.
    assert fractions_image.get_alpha() is None and fractions_image.norm.vmax == 1.0
    assert sorted(a.get_ylabel() for a in ax.figure.axes[1:]) == ["covered fraction", "raster values"]
    plt.close(ax.figure)


def test_plot_of_a_line_shows_lengths_and_a_point_its_cell():
    figure, ax = plt.subplots()
    line = shapely.MultiLineString([[(11, 20.5), (25, 25.5)], [(12, 25), (12, 21)]])
    lengths, _ = zonix.coverage(line, RASTER)
    assert zonix.plot_coverage(line, RASTER, ax=ax) is ax
    assert len(ax.lines) == 2 and all(drawn.get_linewidth() >= 3 for drawn in ax.lines)
    assert figure.axes[-1].get_ylabel() == "length inside the cell"
    assert ax.images[1].norm.vmax == pytest.approx(lengths.max())
    # Each crossed cell is labelled with the length inside it.
    assert sorted(float(t.get_text()) for t in ax.texts) == sorted(float(f"{v:.3g}") for v in lengths.compressed())
    plt.close(figure)
    ax = zonix.plot_coverage(shapely.Point(16, 22.5), RASTER)
    assert ax.lines[0].get_marker() == "o" and [t.get_text() for t in ax.texts] == ["1"]
    plt.close(ax.figure)


# Shapes whose fractions zonix.coverage must give as the engine's statistics give them: lines on
# cell edges (which belong to the cell below or right), points, holes, parts off the raster.
STATISTICS_SHAPES = [
    ("holed", box(12, 21, 22, 25).difference(box(15, 22, 19, 24))),
    ("overlapping parts", shapely.MultiPolygon([box(11, 21, 15, 24), box(13, 22, 17, 25)])),
    ("off the top left", box(0, 25, 11, 40)),
    ("beyond every side", box(0, 0, 50, 50)),
    ("line", shapely.LineString([(11, 20.5), (25, 25.5)])),
    ("line on a row edge", shapely.LineString([(11, 22), (25, 22)])),
    ("line on the bottom edge and off", shapely.LineString([(9, 20), (30, 20)])),
    ("lines crossing", shapely.MultiLineString([[(10, 20), (26, 26)], [(12, 25), (20, 21)]])),
    ("points, two in a cell", shapely.MultiPoint([(11, 21), (11.5, 21.2), (25.9, 25.9)])),
    ("point on the bottom right corner", shapely.Point(26, 20)),
]


# Overlapping parts are invalid, and shapes along the raster's edge share no area with it.
@pytest.mark.filterwarnings("ignore::zonix.InvalidGeometryWarning", "ignore::zonix.NoOverlapWarning")
@pytest.mark.parametrize("name,geometry", STATISTICS_SHAPES, ids=[s[0] for s in STATISTICS_SHAPES])
def test_fractions_are_the_coverage_statistics_of_the_cells(name, geometry):
    ones = np.ones_like(VALUES)
    row = zonix.zonal_stats([geometry], {"ones": (ones, EXTENT)}, ["coverage", "cell_id"]).iloc[0]
    fractions, transform = zonix.coverage(geometry, (ones, EXTENT))
    row0, col0 = round((EXTENT[3] - transform.f) / DY), round((transform.c - EXTENT[0]) / DX)
    ids = np.asarray(row["cell_id"], dtype=np.int64)
    rows, cols = ids // VALUES.shape[1] - row0, ids % VALUES.shape[1] - col0
    assert (rows >= 0).all() and (cols >= 0).all()
    np.testing.assert_array_equal(fractions[rows, cols].filled(np.nan), np.asarray(row["coverage"]))
    assert fractions.count() == len(ids)


def test_coverage_raster_of_the_engine():
    extent, res = (0.0, 0.0, 10.0, 10.0), (1.0, 1.0)
    cells, offset = _zonix.coverage_raster(box(0.5, 0.5, 2.5, 1.5).wkt, extent, res)
    assert cells.dtype == np.float32 and offset == (8, 0)
    np.testing.assert_array_equal(cells, [[0.25, 0.5, 0.25]] * 2)
    cells, offset = _zonix.coverage_raster(shapely.to_wkb(box(20, 20, 21, 21)), extent, res)
    assert cells.shape == (0, 0) and offset == (0, 0)
    for geometry, kind, message in [
        ("POLYGON EMPTY", ValueError, "^Can't get statistics for empty geometry$"),
        ("POINT (1 1)", ValueError, "holds a point, which has neither area nor length"),
        (None, TypeError, "^coverage_raster: geometry must be WKB bytes or WKT or GeoJSON text, not NoneType$"),
    ]:
        with pytest.raises(kind, match=message):
            _zonix.coverage_raster(geometry, extent, res)
