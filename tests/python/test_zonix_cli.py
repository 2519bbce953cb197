import io
import json
import subprocess
import sys
from pathlib import Path

import geopandas as gpd
import numpy as np
import pandas as pd
import pytest

import _zonix
import zonix
from zonix import plan
from zonix.cli import main

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO / "data" / "sample"
ELEVATION, POPULATION, BASINS = SAMPLE / "elevation.tif", SAMPLE / "population.tif", SAMPLE / "basins.gpkg"

STATS = ["count", "mean(dem)", "q90=quantile(dem,q=0.9)", "weighted_mean(dem,pop)", "values(dem)"]
COMMAND = ["-r", f"dem={ELEVATION}", "-w", f"pop={POPULATION}", "-v", str(BASINS),
           *[arg for stat in STATS for arg in ("-s", stat)], "--include-col", "id", "--include-col", "name"]


def api_table(**options):
    return zonix.zonal_stats(BASINS, {"dem": ELEVATION}, STATS, weights={"pop": POPULATION},
                             include_cols=["id", "name"], **options)


def assert_same_table(got, want, exact=False):
    """`got` read back from a file; text files write single-precision results (all of these but
    the copied columns) by their shortest decimal, so they are compared as float32 unless `exact`."""
    def same(values):
        values = np.asarray(values, dtype=float)
        return values if exact else values.astype(np.float32)

    assert list(got.columns) == list(want.columns)
    for name in want.columns:
        if name.endswith("values"):
            for a, b in zip(got[name], want[name]):
                np.testing.assert_array_equal(same(json.loads(a) if isinstance(a, str) else a), same(b))
        elif name == "geometry":
            assert all(a.equals(b) for a, b in zip(got[name], want[name]))
        elif name in ("id", "name"):
            np.testing.assert_array_equal(got[name].to_numpy(), want[name].to_numpy(), err_msg=name)
        else:
            np.testing.assert_array_equal(same(got[name]), same(want[name]), err_msg=name)


@pytest.mark.parametrize("extra,options", [
    ([], {}),
    (["--strategy", "raster", "--max-cells", "700"], {"strategy": "raster", "max_cells_in_memory": 700}),
    (["--include-geom"], {"include_geom": True}),
])
def test_standard_output_is_the_api_table_as_csv(extra, options, capsys):
    assert main(COMMAND + extra) == 0
    captured = capsys.readouterr()
    assert captured.err == ""
    table = pd.read_csv(io.StringIO(captured.out), float_precision="round_trip")
    if "geometry" in table:
        table["geometry"] = gpd.GeoSeries.from_wkt(table["geometry"])
    assert_same_table(table, api_table(**options))


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".gpkg", ".geojson"])
def test_output_file_holds_the_api_table(suffix, tmp_path, capsys):
    path = tmp_path / f"stats{suffix}"
    assert main(COMMAND + ["-o", str(path), "--progress"]) == 0
    captured = capsys.readouterr()
    assert captured.out == "" and "22/22" in captured.err
    want = api_table()
    if suffix == ".csv":
        got = pd.read_csv(path, float_precision="round_trip")
    elif suffix == ".parquet":
        got = pd.DataFrame(gpd.read_parquet(path).drop(columns="geometry"))
    elif suffix == ".geojson":
        got = pd.DataFrame([f["properties"] for f in json.loads(path.read_text())["features"]])
    else:
        got = pd.DataFrame(gpd.read_file(path).drop(columns="geometry"))
    assert_same_table(got, want, exact=suffix == ".parquet")


def test_unnamed_raster_is_named_after_its_file(capsys):
    assert main(["-r", str(ELEVATION), "-v", str(BASINS), "-s", "max(elevation)"]) == 0
    table = pd.read_csv(io.StringIO(capsys.readouterr().out), float_precision="round_trip")
    assert list(table.columns) == ["elevation_max"]
    np.testing.assert_array_equal(table["elevation_max"],
                                  zonix.zonal_stats(BASINS, ELEVATION, "max")["max"].to_numpy())


@pytest.mark.parametrize("args,status,message", [
    (["-r", "dem=missing.tif", "-v", str(BASINS), "-s", "mean"], 1, "zonix: error: raster file not found: missing.tif"),
    (["-r", f"dem={ELEVATION}", "-v", "missing.gpkg", "-s", "mean"], 1,
     "zonix: error: vector file not found: missing.gpkg"),
    (["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "avg"], 1,
     "zonix: error: stat 'avg': unknown stat name 'avg'"),
    (["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "mean(slope)"], 1,
     "zonix: error: stat 'mean(slope)' names the raster 'slope', which was not given"),
    (["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "mean", "-o", "out.xlsx"], 1,
     "zonix: error: output 'out.xlsx': give a file path ending in .csv, .parquet, .gpkg, .geojson\n"),
    (["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "mean", "--max-cells", "0"], 2, "must be at least 1"),
    (["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "mean", "--max-cells", "99999999999999999999999"], 2,
     "argument --max-cells: must be at most 18446744073709551615: 99999999999999999999999"),
    (["-r", f"dem={ELEVATION}", "-s", "mean"], 2, "the following arguments are required: -v/--vectors"),
    (["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "mean", "--block-cache-mb", "inf"], 2,
     "argument --block-cache-mb: must be a number of megabytes from 0 to 8796093022208 (2**43), got inf"),
    (["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "mean", "--block-cache-mb", "1e30"], 2,
     "argument --block-cache-mb: must be a number of megabytes from 0 to 8796093022208 (2**43), got 1e+30"),
    (["-r", f"dem={ELEVATION}", "-v", str(BASINS), "-s", "quantile(q=)"], 1,
     "zonix: error: stat 'quantile(q=)': the option 'q' has no value"),
])
def test_bad_input_exits_non_zero_with_one_line(args, status, message, capsys):
    if status == 2:
        with pytest.raises(SystemExit) as exited:
            main(args)
        assert exited.value.code == 2
    else:
        assert main(args) == status
    captured = capsys.readouterr()
    assert captured.out == ""
    if status == 1:
        assert len(captured.err.splitlines()) == 1
    assert message in captured.err


def test_reprojection_is_one_warning_line(tmp_path, capsys):
    path = tmp_path / "basins_wgs84.gpkg"
    gpd.read_file(BASINS).to_crs("EPSG:4326").to_file(path)
    assert main(["-r", f"dem={ELEVATION}", "-v", str(path), "-s", "count"]) == 0
    err = capsys.readouterr().err.splitlines()
    assert err == ["zonix: warning: the vectors (WGS 84) are reprojected to the rasters' coordinate reference "
                   "system (WGS 84 / UTM zone 32N)"]


def test_module_entry_runs_the_command():
    version = subprocess.run([sys.executable, "-m", "zonix", "--version"], capture_output=True, text=True)
    assert (version.returncode, version.stdout.strip()) == (0, f"zonix {zonix.__version__}")
    failed = subprocess.run([sys.executable, "-m", "zonix", "-r", "none.tif", "-v", str(BASINS), "-s", "mean"],
                            capture_output=True, text=True)
    assert (failed.returncode, failed.stderr) == (1, "zonix: error: raster file not found: none.tif\n")


# Command-line options and the API arguments they stand for.
OPTIONS = [
    (["-s", "frac(pop)", "--wide", "--class-name", "0=empty", "--class-name", "1.0=one"],
     dict(stats=["frac(pop)"], wide=True, class_names={0: "empty", 1: "one"})),
    (["-s", "count", "-s", "max(dem)", "--prefix", "zs_"], dict(stats=["count", "max(dem)"], prefix="zs_")),
    (["-s", "min(dem) max(dem)", "--nodata", "dem=600"], dict(stats=["min(dem)", "max(dem)"], nodata={"dem": 600})),
    (["-s", "sum(dem)", "--nodata", "600"], dict(stats=["sum(dem)"], nodata=600)),
    (["-s", "count", "--vectors-crs", "EPSG:32632", "--fix-invalid"],
     dict(stats=["count"], vectors_crs="EPSG:32632", fix_invalid=True)),
]


@pytest.mark.parametrize("args,options", OPTIONS)
def test_options_are_the_api_arguments(args, options, capsys):
    assert main(["-r", f"dem={ELEVATION}", "-r", f"pop={POPULATION}", "-v", str(BASINS), *args]) == 0
    got = pd.read_csv(io.StringIO(capsys.readouterr().out), float_precision="round_trip")
    want = zonix.zonal_stats(BASINS, {"dem": ELEVATION, "pop": POPULATION}, **options)
    assert_same_table(got, want.astype({c: float for c in want.columns if str(want[c].dtype) == "Int64"}))


def test_raster_names_may_hold_hyphens_and_files_equals_signs(tmp_path, capsys):
    odd = tmp_path / "a=b.tif"
    odd.write_bytes(ELEVATION.read_bytes())
    assert main(["-r", f"my-dem={ELEVATION}", "-r", str(odd), "-v", str(BASINS), "-s", "max",
                 "-s", "m=mean(my-dem)"]) == 0
    table = pd.read_csv(io.StringIO(capsys.readouterr().out))
    assert list(table.columns) == ["my-dem_max", "a=b_max", "m"]
    np.testing.assert_array_equal(table["my-dem_max"], table["a=b_max"])


def test_layer_option(tmp_path, capsys):
    path = tmp_path / "two.gpkg"
    basins = gpd.read_file(BASINS)
    basins.iloc[:3].to_file(path, layer="few")
    basins.to_file(path, layer="all")
    assert main(["-r", f"dem={ELEVATION}", "-v", str(path), "--layer", "all", "-s", "count"]) == 0
    captured = capsys.readouterr()
    assert captured.err == "" and len(pd.read_csv(io.StringIO(captured.out))) == 22
    assert main(["-r", f"dem={ELEVATION}", "-v", str(path), "-s", "count"]) == 0
    captured = capsys.readouterr()
    assert len(pd.read_csv(io.StringIO(captured.out))) == 3
    assert "zonix: warning: vector file" in captured.err and "--layer" in captured.err


def test_help_names_the_stats_and_list_stats_says_what_each_is(capsys):
    with pytest.raises(SystemExit):
        main(["--help"])
    assert "zonix --list-stats" in capsys.readouterr().out
    with pytest.raises(SystemExit) as exited:
        main(["--list-stats"])
    lines = capsys.readouterr().out.splitlines()
    assert exited.value.code == 0
    # Every stat the engine and the package know, one line each, and no other.
    assert sorted(line.split()[0] for line in lines) == sorted(set(_zonix.stat_names()) | set(plan.ALIASES))
    assert all(len(line.split()) > 1 for line in lines)


# (arguments, what the message says); none speaks of the API's arguments.
COMMAND_ERRORS = [
    (["-s", "weighted_mean(dem)"], "no weights raster was given (give -w NAME=FILE, or name both rasters"),
    (["-w", f"pop={POPULATION}", "-s", "mean(pop)"], "give it with -r NAME=FILE to summarise it"),
    (["-r", f"dem={POPULATION}", "-s", "count"], "name them as in -r dem=dem.tif"),
    (["-s", "count", "--include-col", "nothere"], "--include-col: no column 'nothere' in the vectors"),
    (["-s", "count", "--class-name", "1=one"], "--class-name labels the classes of frac"),
    (["-s", "count", "--vectors-crs", "EPSG:4326"], "give the right one with --vectors-crs CRS"),
]


@pytest.mark.parametrize("args,message", COMMAND_ERRORS)
def test_errors_speak_in_command_line_terms(args, message, capsys):
    assert main(["-r", f"dem={ELEVATION}", "-v", str(BASINS), *args]) == 1
    err = capsys.readouterr().err
    assert message in err
    for term in ("weights=", "rasters=", "include_cols", "class_names", "vectors_crs", "on the command line"):
        assert term not in err, term
