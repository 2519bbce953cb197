"""What the package's tables say: missing values, precision, class results (maps or wide columns),
column names and the file formats that carry them."""

import csv
import io
import json
import sqlite3
from contextlib import redirect_stdout
from pathlib import Path

import geopandas as gpd
import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pyogrio
import pytest
from shapely.geometry import box

import zonix
from zonix.cli import main

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample"
ELEVATION, POPULATION, BASINS = SAMPLE / "elevation.tif", SAMPLE / "population.tif", SAMPLE / "basins.gpkg"

GRID = (0.0, 0.0, 4.0, 2.0)  # 2 rows x 4 columns of unit cells
INSIDE, VOID, OUTSIDE = box(0, 0, 2, 2), box(3, 0, 4, 2), box(10, 10, 11, 11)


def cells(dtype, nodata):
    """Values 1, 2 in the first two columns, nodata in the last one."""
    data = np.array([[1, 2, 5, 0], [1, 2, 5, 0]], dtype=dtype)
    data[:, 3] = nodata if nodata is not None else 0
    return data


VALUE_STATS = ["min", "max", "majority", "minority", "median", "quantile(q=0.25)"]


# A feature inside, one over nodata only and one outside; the last two have no values.
@pytest.mark.parametrize("dtype,nodata,column_dtype", [
    ("float32", -9999.0, "float64"), ("float64", np.nan, "float64"), ("int16", -1, "Int64"),
    ("int32", None, "Int64"), ("int64", -1, "Int64"), ("uint8", 255, "Int64")])
def test_statistics_without_a_value_are_missing(dtype, nodata, column_dtype):
    data = cells(dtype, nodata)
    shapes = [INSIDE, VOID, OUTSIDE] if nodata is not None else [INSIDE, OUTSIDE]
    table = zonix.zonal_stats(shapes, {"r": (data, GRID, nodata)}, VALUE_STATS + ["count", "sum", "mean", "variety",
                                                                                   "values"])
    for name in ["min", "max", "majority", "minority", "median", "quantile_25"]:
        assert str(table[name].dtype) == column_dtype, name
        assert table[name].iloc[1:].isna().all(), name
    assert table["min"][0] == 1 and table["max"][0] == 2
    # Sums and counts of nothing are 0 and a list of nothing is empty: values, not missing.
    assert table["count"].iloc[1:].tolist() == [0.0] * (len(shapes) - 1)
    assert table["sum"].iloc[1:].tolist() == [0.0] * (len(shapes) - 1)
    assert table["variety"].iloc[1:].tolist() == [0] * (len(shapes) - 1)
    assert [len(v) for v in table["values"].iloc[1:]] == [0] * (len(shapes) - 1)
    assert table["mean"].iloc[1:].isna().all()


def test_a_value_equal_to_the_missing_value_is_kept():
    # The engine's missing value of an int32 raster without nodata is its most negative value,
    # and the median of -1 and 1 is 0: neither tells a missing result from a real one.
    lowest = np.array([[np.iinfo(np.int32).min, 3]], dtype=np.int32)
    table = zonix.zonal_stats([box(0, 0, 2, 1)], (lowest, (0, 0, 2, 1)), ["min", "max"])
    assert table["min"].tolist() == [np.iinfo(np.int32).min]
    signs = np.array([[-1.0, 1.0]], dtype=np.float32)
    table = zonix.zonal_stats([box(0, 0, 2, 1)], (signs, (0, 0, 2, 1), 0.0), ["median"])
    assert table["median"].tolist() == [0.0]


def _outputs(tmp_path, **options):
    """Every output of one call, as (kind, {column: list of values}), values as written."""
    found = {}
    for suffix in (".csv", ".geojson", ".gpkg", ".parquet"):
        path = zonix.zonal_stats(output=tmp_path / f"out{suffix}", **options)
        if suffix == ".csv":
            rows = list(csv.DictReader(io.StringIO(Path(path).read_text())))
            found[suffix] = {k: [row[k] for row in rows] for k in rows[0]}
        elif suffix == ".geojson":
            text = Path(path).read_text()
            features = json.loads(text)["features"]
            found[suffix] = {k: [f["properties"][k] for f in features] for k in features[0]["properties"]}
            found["text"] = text
        else:
            frame = gpd.read_parquet(path) if suffix == ".parquet" else pyogrio.read_dataframe(path)
            found[suffix] = {k: frame[k].tolist() for k in frame.columns if k != "geometry"}
    features = zonix.zonal_stats(output="geojson", **options)
    found["geojson"] = {k: [f["properties"][k] for f in features] for k in features[0]["properties"]}
    found["json"] = json.dumps(features, allow_nan=False)
    return found


def test_missing_values_in_every_output(tmp_path):
    options = dict(vectors=[INSIDE, VOID], rasters={"r": (cells("int16", -1), GRID, -1)},
                   stats=["min", "mean", "count"])
    found = _outputs(tmp_path, **options)
    assert found[".csv"] == {"min": ["1", ""], "mean": ["1.5", ""], "count": ["4.0", "0.0"]}
    for kind in (".geojson", "geojson"):
        assert found[kind] == {"min": [1, None], "mean": [1.5, None], "count": [4.0, 0.0]}
    for kind in (".gpkg", ".parquet"):
        assert found[kind]["min"][0] == 1 and pd.isna(found[kind]["min"][1])
        assert found[kind]["mean"][0] == 1.5 and pd.isna(found[kind]["mean"][1])
    assert "NaN" not in found["text"] and "NaN" not in found["json"]


# 64-bit cells that a double cannot tell apart (2^53 and 2^53 + 1, 2^63 + 1 and 2^63 + 2, the
# largest values), on the 2 x 4 grid, and what the value statistics of a feature covering them all
# give; 2^53 + 1 and the third value twice, the others once. Quantiles lie between two values as
# integers: 0.8 is 3/4 of the way from the fourth distinct value to the fifth.
P53, P63, TOP, LOW, HIGH = 2**53, 2**63, 2**64 - 1, -2**63, 2**63 - 1
WIDE = {
    "uint64": ([[P53, P53 + 1, P63 + 1, P63 + 2], [TOP, TOP - 1, P63 + 2, P53 + 1]],
               dict(min=P53, max=TOP, majority=P63 + 2, minority=P53, median=P63 + 1,
                    quantile_80=P63 + 3 * 2**61 - 1, range=TOP - P53), "UInt64"),
    "int64": ([[LOW, LOW + 1, P53, P53 + 1], [HIGH, HIGH - 1, P53 + 1, LOW + 1]],
              dict(min=LOW, max=HIGH, majority=P53 + 1, minority=LOW, median=P53,
                   quantile_80=P53 + 1 + 3 * (HIGH - 1 - P53 - 1) // 4, range=HIGH - LOW), "Int64"),
}
WIDE_STATS = ["values", "unique", "variety", "frac", "counts", "min", "max", "majority", "minority", "median",
              "quantile(q=0.8)", "range"]


def _wide_outputs(tmp_path, **options):
    """{kind: {column: [feature 0's value, feature 1's]}} of every output, numbers as Python ints,
    lists sorted, class maps keyed by int, a missing value None."""
    def number(v):
        return None if v is None or (not isinstance(v, str) and pd.isna(v)) or v == "" else int(v)

    def read(column, v):
        if column in ("values", "unique"):
            return sorted(int(x) for x in (json.loads(v) if isinstance(v, str) else v))
        if column in ("frac", "counts"):
            return {int(k): share for k, share in (json.loads(v) if isinstance(v, str) else v).items()}
        return number(v)

    found = {}
    frame = zonix.zonal_stats(**options)
    found["pandas"] = {k: [read(k, v) for v in frame[k].tolist()] for k in frame.columns}
    features = zonix.zonal_stats(output="geojson", **options)
    found["geojson"] = {k: [read(k, f["properties"][k]) for f in features] for k in frame.columns}
    for suffix in (".csv", ".geojson", ".gpkg", ".parquet"):
        path = zonix.zonal_stats(output=tmp_path / f"wide{suffix}", **options)
        if suffix == ".csv":
            rows = list(csv.DictReader(io.StringIO(Path(path).read_text())))
        elif suffix == ".geojson":
            rows = [f["properties"] for f in json.loads(Path(path).read_text())["features"]]
        elif suffix == ".gpkg":
            # As stored: readers of GeoPackage may turn integer columns with nulls into floats.
            with sqlite3.connect(path) as db:
                cursor = db.execute(f'SELECT * FROM "{Path(path).stem}" ORDER BY fid')
                names = [d[0] for d in cursor.description]
                rows = [dict(zip(names, row)) for row in cursor.fetchall()]
        else:
            rows = pq.read_table(path).to_pylist()
        found[suffix] = {k: [read(k, row[k]) for row in rows] for k in frame.columns}
    return frame, found


@pytest.mark.parametrize("strategy", ["feature", "raster"])
@pytest.mark.parametrize("dtype", sorted(WIDE))
def test_wide_integers_are_exact_in_every_output(dtype, strategy, tmp_path):
    cells, expected, value_dtype = WIDE[dtype]
    data = np.array(cells, dtype=dtype)
    flat = sorted(int(v) for v in data.ravel())
    counts = {v: flat.count(v) for v in flat}
    frame, found = _wide_outputs(tmp_path, vectors=[box(0, 0, 4, 2), OUTSIDE], rasters={"r": (data, GRID)},
                                 stats=WIDE_STATS, strategy=strategy, max_cells_in_memory=3)
    for name in expected:
        assert str(frame[name].dtype) == ("UInt64" if name == "range" else value_dtype), name
    for kind, columns in found.items():
        want = dict(expected, values=flat, unique=sorted(counts), variety=len(counts),
                    frac={v: n / 8 for v, n in counts.items()}, counts={v: float(n) for v, n in counts.items()})
        assert {k: v[0] for k, v in columns.items()} == want, kind
        assert [columns[name][1] for name in expected] == [None] * len(expected), kind
        assert columns["values"][1] == [] and columns["variety"][1] == 0, kind


def test_results_are_written_with_their_precision():
    # Single-precision results as their shortest decimal (0.0576), double ones in full.
    out = io.StringIO()
    with redirect_stdout(out):
        assert main(["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "count", "-s", "mean(dem)", "-s",
                     "max_center_x(dem)", "-s", "coverage(dem)", "--include-col", "name"]) == 0
    rows = {row["name"]: row for row in csv.DictReader(io.StringIO(out.getvalue()))}
    assert rows["Osier Well"]["count"] == "0.0576"
    table = zonix.zonal_stats(BASINS, {"dem": ELEVATION}, ["count", "mean(dem)", "max_center_x(dem)",
                                                           "coverage(dem)"], include_cols=["name"])
    for _, row in table.iterrows():
        text = rows[row["name"]]
        for name in ("count", "dem_mean"):
            value = row[name]
            if np.isnan(value):
                assert text[name] == ""
                continue
            # The text reads back as the same float32 and holds no more digits than float32 has.
            assert np.float32(float(text[name])) == np.float32(value)
            assert text[name] == str(np.float32(value))
        if np.isnan(row["dem_max_center_x"]):
            assert text["dem_max_center_x"] == ""
        else:
            assert float(text["dem_max_center_x"]) == row["dem_max_center_x"]
        assert [np.float32(v) for v in json.loads(text["dem_coverage"])] == list(row["dem_coverage"].astype(np.float32))


def test_a_double_raster_keeps_its_digits(tmp_path):
    data = np.array([[0.1 + 1e-12, 0.2]], dtype=np.float64)
    path = zonix.zonal_stats([box(0, 0, 2, 1)], (data, (0, 0, 2, 1)), ["min", "values", "mean"],
                             output=tmp_path / "d.csv")
    row = next(csv.DictReader(io.StringIO(Path(path).read_text())))
    assert float(row["min"]) == 0.1 + 1e-12
    assert json.loads(row["values"]) == [0.1 + 1e-12, 0.2]
    assert row["mean"] == str(np.float32(np.float32(0.1 + 1e-12 + 0.2) / np.float32(2)))


CLASSES = np.array([[10, 10, 20, 30], [10, 20, 20, 30]], dtype=np.int32)


def test_wide_form_gives_a_column_per_class():
    shapes = [box(0, 0, 2, 2), box(0, 1, 1, 2), OUTSIDE]
    weights = np.array([[1, 3, 1, 1], [1, 1, 1, 1]], dtype=np.float32)
    table = zonix.zonal_stats(shapes, {"lc": (CLASSES, GRID)}, ["frac(lc)", "weighted_frac(lc,w)", "count"],
                              weights={"w": (weights, GRID)}, wide=True)
    assert list(table.columns) == ["lc_frac_10", "lc_frac_20", "lc_weighted_frac_10", "lc_weighted_frac_20",
                                   "count"]
    np.testing.assert_array_equal(table["lc_frac_10"].iloc[:2], [0.75, 1.0])
    np.testing.assert_array_equal(table["lc_frac_20"].iloc[:2], [0.25, 0.0])  # absent in a feature with cells
    np.testing.assert_array_equal(table["lc_weighted_frac_10"].iloc[:2], np.float32([5 / 6, 1.0]))
    assert table.iloc[2, :4].isna().all()  # no cells: no shares
    # The long form, for comparison: a map class -> share.
    long = zonix.zonal_stats(shapes[:1], {"lc": (CLASSES, GRID)}, ["frac"])
    assert long["frac"][0] == {10: 0.75, 20: 0.25}


@pytest.mark.parametrize("dtype,scale,class_names,columns", [
    ("int32", 1, {20: "water", 10: "forest", 99: "ice"}, ["c_forest", "c_water", "c_30", "c_ice"]),
    ("float32", 1, None, ["c_10", "c_20", "c_30"]),
    ("float32", 0.01, {0.2: "water"}, ["c_0.1", "c_water", "c_0.3"]),
    ("float64", 1, {30.0: "rock"}, ["c_10", "c_20", "c_rock"]),
])
def test_wide_columns_are_sorted_by_class_and_named(dtype, scale, class_names, columns):
    table = zonix.zonal_stats([box(0, 0, 4, 2)], {"lc": ((CLASSES * scale).astype(dtype), GRID)}, "c=frac", wide=True,
                              class_names=class_names)
    assert list(table.columns) == columns
    # A class only named is a column of zeros: the table's columns do not depend on the data.
    assert table.iloc[0].tolist() == [0.375, 0.375, 0.25, 0.0][:len(columns)]


@pytest.mark.parametrize("options,kind,message", [
    (dict(stats="mean", class_names={10: "forest"}), ValueError, "class_names labels the classes of frac, "
                                                                 "weighted_frac and counts results, but none"),
    (dict(wide=True, class_names={10: "a", 20: "a"}), ValueError, "2 results would all be called 'frac_a'"),
    (dict(wide=True, class_names={"10": "a"}), TypeError, "classes are numbers"),
    (dict(wide=True, class_names={10: ""}), TypeError, "labels are non-empty str"),
])
def test_bad_class_names_are_refused(options, kind, message):
    with pytest.raises(kind, match=message):
        zonix.zonal_stats([box(0, 0, 4, 2)], (CLASSES, GRID), **{"stats": "frac", **options})


# Shapes over whole and part cells of three classes, and one without cells.
CLASS_SHAPES = [box(0, 0, 2, 2), box(0.5, 0, 3.5, 1.5), OUTSIDE]


@pytest.mark.parametrize("dtype,scale,named", [("int32", 1, None), ("float32", 0.01, {0.2: "water"}),
                                               ("float64", 0.01, {0.2: "water"})])
def test_class_results_are_maps_sorted_by_class(dtype, scale, named):
    # Classes of a float32 raster go by their shortest decimal (0.2), the one names are given by.
    rasters = {"lc": ((CLASSES * scale).astype(dtype), GRID)}
    table = zonix.zonal_stats(CLASS_SHAPES, rasters, ["frac", "counts", "count"], class_names=named)
    cells = zonix.zonal_stats(CLASS_SHAPES, rasters, ["values", "coverage"])
    for i in range(len(CLASS_SHAPES)):
        values, coverage = cells["values"][i], cells["coverage"][i]
        want_classes = sorted(set(values.tolist()))
        shown = [float(str(np.float32(c))) if dtype == "float32" else c for c in want_classes]
        keys = [(named or {}).get(c, c) for c in shown]
        assert list(table["frac"][i]) == keys and list(table["counts"][i]) == keys
        # The covered cells summed per class, and each class's share of them.
        covered = [coverage[values == c].sum() for c in want_classes]
        assert list(table["counts"][i].values()) == [float(np.float32(c)) for c in covered]
        np.testing.assert_allclose(list(table["frac"][i].values()), np.array(covered) / coverage.sum(), rtol=1e-7)
        assert sum(table["counts"][i].values()) == pytest.approx(table["count"][i], rel=1e-6)
    assert table["frac"][2] == {} and table["counts"][2] == {}  # no cells: no classes


def test_class_maps_are_json_objects_in_text_outputs_and_columns_in_the_wide_form(tmp_path):
    options = dict(vectors=CLASS_SHAPES, rasters={"lc": (CLASSES, GRID)}, stats=["frac", "counts"],
                   class_names={30: "rock"})
    found = _outputs(tmp_path, **options)
    second = {"10": 0.2777778, "20": 0.5555556, "rock": 0.16666667}
    assert json.loads(found[".csv"]["frac"][1]) == second and found[".csv"]["counts"][2] == "{}"
    for kind in (".geojson", "geojson"):
        assert found[kind]["frac"][1] == second
        assert found[kind]["counts"] == [{"10": 3.0, "20": 1.0}, {"10": 1.25, "20": 2.5, "rock": 0.75}, {}]
    for kind in (".gpkg", ".parquet"):
        assert json.loads(found[kind]["counts"][1]) == {"10": 1.25, "20": 2.5, "rock": 0.75}
    wide = zonix.zonal_stats(**options, wide=True)
    assert list(wide.columns) == ["frac_10", "frac_20", "frac_rock", "counts_10", "counts_20", "counts_rock"]
    assert wide.iloc[0, 3:].tolist() == [3.0, 1.0, 0.0] and wide.iloc[2].isna().all()


BANDS = {"img": (np.stack([CLASSES, CLASSES * 2, CLASSES * 3]).astype(np.float32), GRID)}


def _described(names):
    return {name: (CLASSES.astype(np.float32), GRID) for name in names}


# (rasters, weights, stats, prefix, columns): the engine's names by default, a user name on every
# band, aliases and functions named as written, the prefix before all.
def share(values, coverage):
    return float(np.sum(values * coverage))


NAMING = [
    ({"r": (CLASSES, GRID)}, None, ["mean", "m=max", "mean(r)", "n=mean(r)", "quantile(q=0.9)",
                                     "p=quantile(r,q=0.9)"], "", ["mean", "m", "r_mean", "n", "quantile_90", "p_90"]),
    (_described(["red", "green", "blue"]), None, ["max", "m=max", "min(red)", "mr=max(red)"], "",
     ["red_max", "green_max", "blue_max", "m_red", "m_green", "m_blue", "red_min", "mr"]),
    (BANDS, {"w": (CLASSES, GRID)}, ["weighted_mean", "m=weighted_mean", "q=quantile(q=0.5)"], "",
     ["img_1_w_weighted_mean", "img_2_w_weighted_mean", "img_3_w_weighted_mean", "m_img_1_w", "m_img_2_w",
      "m_img_3_w", "q_img_1_50", "q_img_2_50", "q_img_3_50"]),
    ({"r": (CLASSES, GRID)}, None, ["std", "std(r)", "s=std", "percentile_90", "percentile_2.5(r)",
                                     "p=percentile_90(r)", "range", "range(r)", "r2=range"], "",
     ["std", "r_std", "s", "percentile_90", "r_percentile_2.5", "p", "range", "r_range", "r2"]),
    ({"r": (CLASSES, GRID)}, None, [share, ("total", share), ("share(r)", share), ("s=share(r)", share)], "",
     ["share", "total", "r_share", "s"]),
    (_described(["a", "b"]), None, ["min max", share, "m=mean(a)"], "zs_",
     ["zs_a_min", "zs_b_min", "zs_a_max", "zs_b_max", "zs_a_share", "zs_b_share", "zs_m"]),
]


@pytest.mark.parametrize("rasters,weights,stats,prefix,columns", NAMING)
def test_column_names(rasters, weights, stats, prefix, columns):
    table = zonix.zonal_stats([box(0, 0, 4, 2)], rasters, stats, weights=weights, prefix=prefix)
    assert list(table.columns) == columns


def test_geoparquet_holds_the_geometry_and_crs(tmp_path):
    path = zonix.zonal_stats(BASINS, {"dem": ELEVATION}, ["count", "max(dem)"], include_cols=["name"],
                             output=tmp_path / "basins.parquet")
    back = gpd.read_parquet(path)
    basins = gpd.read_file(BASINS)
    assert back.crs == basins.crs
    assert list(back.columns) == ["name", "count", "dem_max", "geometry"]
    assert all(a.equals(b) for a, b in zip(back.geometry, basins.geometry))
