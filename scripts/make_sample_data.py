"""Write the small sample data set of data/sample/ (deterministic: fixed seed, fixed layout).

    elevation.tif   float32 terrain, 160 x 120 cells of 50 m, nodata -9999 over a void and a corner
    population.tif  int32 head counts, 40 x 30 cells of 200 m on the same extent (4 x coarser, aligned)
    basins.gpkg     22 polygons (layer "basins", columns id and name): large basins, parts smaller than
                    one cell, a cell-aligned rectangle, a multipolygon with a hole, a thin band, one
                    reaching out of the rasters, one over the void and one wholly outside

Run from the repository root:  .venv/bin/python scripts/make_sample_data.py [output_dir]
"""

import sys
from pathlib import Path

import geopandas as gpd
import numpy as np
import rasterio
from affine import Affine
from shapely.geometry import MultiPolygon, Polygon, box

SEED = 20240611
CRS = "EPSG:32632"
X0, Y0 = 480_000.0, 5_120_000.0  # top-left corner
CELL, COLS, ROWS = 50.0, 160, 120
FACTOR = 4  # population cells per elevation cell side
NODATA = -9999.0


def cell_centres(cell, cols, rows):
    x = X0 + (np.arange(cols) + 0.5) * cell
    y = Y0 - (np.arange(rows) + 0.5) * cell
    return np.meshgrid(x, y)


def elevation(rng):
    xx, yy = cell_centres(CELL, COLS, ROWS)
    u, v = (xx - X0) / 1000.0, (Y0 - yy) / 1000.0  # km from the top-left corner
    z = 380.0 + 22.0 * u - 9.0 * v
    for cx, cy, height, width in [(2.0, 1.5, 420.0, 0.9), (5.5, 2.0, 300.0, 1.2), (3.5, 4.5, 250.0, 0.7),
                                  (7.0, 5.0, 180.0, 0.6)]:
        z += height * np.exp(-((u - cx) ** 2 + (v - cy) ** 2) / (2 * width ** 2))
    z += 35.0 * np.sin(1.7 * u) * np.cos(1.3 * v)
    z += rng.normal(0.0, 1.5, z.shape)
    z = np.round(z * 4.0) / 4.0  # quarter metres: exact in float32
    void = ((u - 6.2) / 0.35) ** 2 + ((v - 4.1) / 0.25) ** 2 < 1.0
    z[void] = NODATA
    z[-6:, :9] = NODATA  # a strip of missing survey in the lower-left corner
    return z.astype(np.float32)


def population(rng, dem):
    xx, yy = cell_centres(CELL * FACTOR, COLS // FACTOR, ROWS // FACTOR)
    u, v = (xx - X0) / 1000.0, (Y0 - yy) / 1000.0
    density = np.zeros(u.shape)
    for cx, cy, people, width in [(1.0, 5.0, 900.0, 0.5), (6.8, 1.0, 600.0, 0.4), (4.5, 3.0, 300.0, 0.8)]:
        density += people * np.exp(-((u - cx) ** 2 + (v - cy) ** 2) / (2 * width ** 2))
    counts = rng.poisson(density + 2.0)
    # Nobody lives where the terrain is highest.
    coarse = dem.reshape(ROWS // FACTOR, FACTOR, COLS // FACTOR, FACTOR).max(axis=(1, 3))
    counts[coarse > 700.0] = 0
    return counts.astype(np.int32)


def star(rng, cx, cy, radius, n=14):
    angles = np.sort(rng.uniform(0.0, 2 * np.pi, n))
    radii = radius * rng.uniform(0.55, 1.0, n)
    return Polygon(np.round(np.c_[cx + radii * np.cos(angles), cy + radii * np.sin(angles)], 2))


def basins(rng):
    def at(u_km, v_km):
        return X0 + u_km * 1000.0, Y0 - v_km * 1000.0

    names = ["Alder Creek", "Birch Hollow", "Cedar Run", "Dunmore Vale", "Elm Fork", "Fairlight",
             "Gorse Moor", "Hazel Brook", "Ivy Bottom", "Juniper Flat", "Kestrel Beck", "Larch Gill"]
    shapes = []
    for i, name in enumerate(names):
        u = 0.9 + (i % 4) * 2.0 + rng.uniform(-0.3, 0.3)
        v = 0.9 + (i // 4) * 2.0 + rng.uniform(-0.3, 0.3)
        shapes.append((name, star(rng, *at(u, v), radius=rng.uniform(300.0, 1100.0))))

    # Parts smaller than one 50 m cell: inside one cell, across a cell corner, a sliver on a cell edge.
    x, y = at(1.3, 2.7)
    shapes.append(("Mill Pond", box(x + 10.0, y + 12.0, x + 30.0, y + 40.0)))
    x, y = at(4.0, 0.5)
    shapes.append(("Nettle Spring", Polygon([(x - 20.0, y - 15.0), (x + 25.0, y - 10.0), (x - 5.0, y + 30.0)])))
    x, y = at(6.05, 3.05)
    shapes.append(("Osier Well", box(x - 6.0, y - 6.0, x + 6.0, y + 6.0)))
    x, y = at(2.5, 5.5)
    shapes.append(("Pike Sluice", box(x, y - 40.0, x + 3.0, y + 40.0)))

    # Exactly on cell edges: covers 6 x 4 whole cells.
    x, y = at(5.0, 5.5)
    shapes.append(("Quarry Field", box(x, y - 200.0, x + 300.0, y)))

    # Two parts, the larger with a hole (a reservoir with its island left out).
    x, y = at(3.2, 3.0)
    outer = [(x - 500.0, y - 350.0), (x + 450.0, y - 400.0), (x + 520.0, y + 300.0), (x - 380.0, y + 420.0)]
    hole = [(x - 120.0, y - 90.0), (x + 140.0, y - 110.0), (x + 100.0, y + 130.0), (x - 90.0, y + 100.0)]
    x2, y2 = at(4.3, 3.6)
    islet = Polygon([(x2, y2), (x2 + 260.0, y2 + 20.0), (x2 + 180.0, y2 + 230.0)])
    shapes.append(("Reed Water", MultiPolygon([Polygon(outer, [hole]), islet])))

    # Reaching out over the rasters' right edge.
    shapes.append(("Sedge Marsh", star(rng, *at(7.85, 2.8), radius=600.0)))
    # Over the void of the elevation raster.
    shapes.append(("Tarn Hole", star(rng, *at(6.2, 4.1), radius=280.0)))
    # A long thin band, nearly all of it in boundary cells.
    x, y = at(0.4, 3.4)
    strip = [(x, y), (x + 1900.0, y + 560.0), (x + 1890.0, y + 595.0), (x - 10.0, y + 35.0)]
    shapes.append(("Vetch Strip", Polygon(strip)))
    # Wholly outside the rasters.
    shapes.append(("Upland Edge", star(rng, *at(9.5, 1.0), radius=400.0)))

    frame = gpd.GeoDataFrame({"id": np.arange(1, len(shapes) + 1, dtype=np.int32),
                              "name": [name for name, _ in shapes]},
                             geometry=[geom for _, geom in shapes], crs=CRS)
    assert frame.geometry.is_valid.all(), "sample polygons must be valid"
    return frame


def write_raster(path, data, cell, nodata):
    profile = dict(driver="GTiff", width=data.shape[1], height=data.shape[0], count=1, dtype=data.dtype.name,
                   crs=CRS, transform=Affine(cell, 0.0, X0, 0.0, -cell, Y0), nodata=nodata,
                   compress="deflate", predictor=3 if data.dtype.kind == "f" else 2)
    with rasterio.open(path, "w", **profile) as dst:
        dst.write(data, 1)


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(SEED)
    dem = elevation(rng)
    write_raster(out / "elevation.tif", dem, CELL, NODATA)
    write_raster(out / "population.tif", population(rng, dem), CELL * FACTOR, None)
    gpkg = out / "basins.gpkg"
    gpkg.unlink(missing_ok=True)
    # Polygons stay polygons: no promotion of the layer to multipolygons.
    basins(rng).to_file(gpkg, layer="basins", driver="GPKG", engine="pyogrio", promote_to_multi=False)
    for path in sorted(out.iterdir()):
        print(f"{path}  {path.stat().st_size} bytes")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "sample")
