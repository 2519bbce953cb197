"""The zonix command: zonal statistics from files, as a table file or CSV on standard output."""

from __future__ import annotations

import argparse
import os
import re
import sys
import textwrap
import warnings
from collections.abc import Sequence
from contextlib import ExitStack
from dataclasses import replace
from typing import Any

from . import __version__, distributed
from .api import compute
from .blocks import DEFAULT_CACHE_MB, cache_mb_problem
from .options import Options
from .sources import Stack
from .writers import build_output, check_output, write_csv

# One line on every stat: the engine's and the package's own (plan.ALIASES); --list-stats shows
# them and a test keeps the two lists one.
STATS = {
    "count": "sum of the covered fractions of the cells with values (a line: its length over them)",
    "sum": "sum of value x covered fraction",
    "mean": "covered-fraction-weighted mean of the values",
    "min": "smallest value of the cells touched",
    "max": "largest value of the cells touched",
    "range": "max - min",
    "median": "covered-fraction-weighted median",
    "quantile": "covered-fraction-weighted quantile, option q (quantile(dem,q=0.9))",
    "percentile_N": "quantile(q=N/100), as percentile_90",
    "majority": "value with the largest covered area",
    "mode": "majority",
    "minority": "value with the smallest covered area",
    "variety": "number of distinct values",
    "variance": "covered-fraction-weighted variance",
    "stdev": "covered-fraction-weighted standard deviation",
    "std": "stdev",
    "coefficient_of_variation": "stdev / mean",
    "weighted_sum": "sum of value x covered fraction x weight (weighted_sum(values,weights))",
    "weighted_mean": "mean weighted by covered fraction x weight",
    "weighted_variance": "variance weighted by covered fraction x weight",
    "weighted_stdev": "standard deviation weighted by covered fraction x weight",
    "frac": "share of the covered area of every distinct value (a JSON object class: share)",
    "weighted_frac": "share of the weighted covered area of every distinct value",
    "counts": "covered cells of every distinct value (a JSON object class: cells)",
    "unique": "the distinct values",
    "coverage": "per-cell list of covered fractions (a line: lengths)",
    "values": "per-cell list of values",
    "weights": "per-cell list of weights",
    "cell_id": "per-cell list of cell numbers, row x columns + column of the raster",
    "center_x": "per-cell list of cell-centre x",
    "center_y": "per-cell list of cell-centre y",
    "min_center_x": "x of the centre of the cell holding the minimum",
    "min_center_y": "y of the centre of the cell holding the minimum",
    "max_center_x": "x of the centre of the cell holding the maximum",
    "max_center_y": "y of the centre of the cell holding the maximum",
}

EPILOG = """\
stats (zonix --list-stats gives one line on each):
  """ + "\n  ".join(textwrap.wrap(", ".join(STATS), 94)) + """

examples:
  zonix -r dem=elevation.tif -v basins.gpkg -s count -s "mean(dem)" --include-col name
  zonix -r dem=elevation.tif -w pop=population.tif -v basins.gpkg \\
        -s "weighted_mean(dem,pop)" -s "quantile(dem,q=0.9)" -o stats.parquet

Without -o the table is written to standard output as CSV; list results are JSON arrays, class
results JSON objects, and a statistic without a value is an empty field.
"""

# The package's messages name its arguments; on the command line they are options. In order: a
# message that names both drops the command line's part, then every argument becomes its option.
COMMAND_TERMS = [
    (r" \(--[a-z-]+ on the command line\)", ""),
    (r", or --layer on the command line", ""),
    (r"\blayer=\.\.\.", "--layer LAYER"),
    (r"\bvectors_crs=\.\.\.", "--vectors-crs CRS"),
    (r"\bfix_invalid=True\b", "--fix-invalid"),
    (r"\bpass weights=\.\.\.", "give -w NAME=FILE"),
    (r"\bweights=\.\.\.", "-w NAME=FILE"),
    (r"\bgive it in rasters=", "give it with -r NAME=FILE"),
    (r"name them with a dict, e\.g\. \{'([^']+)': '([^']+)'\}", r"name them as in -r \1=\2"),
    (r"\binclude_cols\b", "--include-col"),
    (r"\bclass_names\b", "--class-name"),
    (r"\bwide=True\b", "--wide"),
    (r"\bworkers=", "--workers"),
    (r"\bmax_cells_in_memory\b", "--max-cells"),
    (r"\bblock_cache_mb\b", "--block-cache-mb"),
    (r"\bhttp_retries=0\b", "--http-retries 0"),
    (r"\bhttp_retries\b", "--http-retries"),
    (r"\bhttp_retry_delay\b", "--http-retry-delay"),
    (r"\bmin_coverage\b", "--min-coverage"),
    (r"\bthreads\b", "--threads"),
    (r"\blong=True\b", "--long"),
]


def _raster_argument(text: str) -> str | dict[str, str]:
    """NAME=PATH names the raster; a bare PATH (which may hold "=" itself) is named after the file."""
    name, sep, path = text.partition("=")
    if not sep or not name or not path or "/" in name or os.sep in name or os.path.exists(text):
        return text
    return {name: path}


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _nodata_argument(text: str) -> tuple[str | None, float]:
    """NUMBER for every values raster, or NAME=NUMBER for one raster."""
    name, sep, value = text.rpartition("=")
    return (name, _number(value)) if sep else (None, _number(text))


def _class_name_argument(text: str) -> tuple[float, str]:
    value, sep, label = text.partition("=")
    if not sep or not label:
        raise argparse.ArgumentTypeError(f"expected VALUE=LABEL, got {text!r}")
    number = _number(value)
    return (int(number) if number.is_integer() else number), label


def _nodata(given: list[tuple[str | None, float]]) -> float | dict[str, float] | None:
    if not given:
        return None
    named = {name: value for name, value in given if name is not None}
    plain = [value for name, value in given if name is None]
    if plain and (named or len(plain) > 1):
        raise ValueError("--nodata: give one NUMBER for every values raster, or NAME=NUMBER for each raster "
                         "to change, not both")
    return plain[0] if plain else named


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {value}")
    # The engine counts cells in 64 bits.
    if value >= 2**64:
        raise argparse.ArgumentTypeError(f"must be at most {2**64 - 1}: {value}")
    return value


def _megabytes(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    problem = cache_mb_problem(value)
    if problem is not None:
        raise argparse.ArgumentTypeError(problem)
    return value


def _fraction(text: str) -> float:
    value = _number(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"must be from 0 to 1: {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zonix", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EPILOG,
        description="Zonal statistics of rasters over vector features, with exact cell coverage.")
    parser.add_argument("-r", "--raster", dest="rasters", action="append", default=[], type=_raster_argument,
                        metavar="[NAME=]PATH", help="values raster (repeatable); a multi-band file gives one raster "
                        "per band")
    parser.add_argument("--stack", dest="stacks", action="append", default=[], type=_raster_argument,
                        metavar="[NAME=]PATH", help="values raster file whose bands are the steps of one raster, "
                        "with a band dimension (repeatable)")
    parser.add_argument("-w", "--weights", dest="weights", action="append", default=[], type=_raster_argument,
                        metavar="[NAME=]PATH", help="weights raster (repeatable); cell_area weights every cell by "
                        "its area on the ellipsoid of the rasters' geographic CRS")
    parser.add_argument("-v", "--vectors", required=True, metavar="PATH", help="vector file of the features")
    parser.add_argument("-s", "--stat", dest="stats", action="append", required=True, metavar="DESCRIPTOR",
                        help='stat descriptor (repeatable), e.g. mean, "mean(dem)", "m=mean(dem)", '
                        '"quantile(dem,q=0.9)", or several separated by blanks ("min max mean"); the stats are '
                        'listed below and by --list-stats')
    parser.add_argument("--nodata", action="append", default=[], type=_nodata_argument, metavar="[NAME=]NUMBER",
                        help="nodata value replacing the rasters' own: NUMBER for every values raster, or "
                        "NAME=NUMBER for one raster (repeatable)")
    parser.add_argument("--layer", metavar="LAYER", help="layer of a multi-layer vector file")
    parser.add_argument("--vectors-crs", metavar="CRS", help="coordinate reference system of the vectors, "
                        "replacing the one the file declares (e.g. EPSG:32632)")
    parser.add_argument("--fix-invalid", action="store_true",
                        help="repair invalid geometries (shapely's make_valid) instead of warning about them")
    parser.add_argument("--include-col", dest="include_cols", action="append", default=[], metavar="COLUMN",
                        help="input column to copy to the output (repeatable)")
    parser.add_argument("--include-geom", action="store_true", help="copy the input geometry to the output")
    parser.add_argument("--wide", action="store_true",
                        help="one column per class for frac, weighted_frac and counts, instead of a JSON object")
    parser.add_argument("--class-name", dest="class_names", action="append", default=[], type=_class_name_argument,
                        metavar="VALUE=LABEL", help="label of a class in class results: a key of their JSON "
                        "objects, or a column name of the wide form (repeatable)")
    parser.add_argument("--prefix", default="", metavar="TEXT", help="put before every result column's name")
    parser.add_argument("--min-coverage", type=_fraction, default=0.0, metavar="FRACTION",
                        help="leave out the cells a polygon covers by less than this fraction, 0 to 1 (default 0: "
                        "every covered cell; lines keep every cell they cross)")
    parser.add_argument("--long", action="store_true", help="one row per feature and step of a raster with a "
                        "further dimension, instead of one column per stat and step")
    parser.add_argument("--strategy", choices=("auto", "feature", "raster"), default="auto",
                        help="process feature by feature, or raster block by block; auto (default) picks the "
                        "one expected to be faster")
    parser.add_argument("--max-cells", type=_positive, metavar="N", help="largest block of cells read at once")
    parser.add_argument("--block-cache-mb", type=_megabytes, default=DEFAULT_CACHE_MB, metavar="MB",
                        help=f"megabytes of raster blocks kept while running, GDAL's cache included "
                        f"(default {DEFAULT_CACHE_MB}; 0 reads every window directly)")
    parser.add_argument("--threads", type=_positive, metavar="N", help="engine threads computing at once "
                        "(default: every core this process may use; 1 computes on one thread)")
    parser.add_argument("--progress", action="store_true", help="show a progress bar on standard error")
    parser.add_argument("--workers", type=_positive, metavar="N", help="compute on N worker processes: a local "
                        "cluster on 127.0.0.1, or the --scheduler's workers (default: all of them)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler to compute on, e.g. "
                        "tcp://10.0.0.5:8786")
    parser.add_argument("--http-retries", type=int, default=3, metavar="N",
                        help="retries of a request for a remote raster that fails with an error that may pass "
                        "(a 5xx answer, 429, a dropped connection), 0 to 10 (default 3)")
    parser.add_argument("--http-retry-delay", type=float, default=0.5, metavar="SECONDS",
                        help="wait before the first retry, about twice as long before each next one (default 0.5)")
    parser.add_argument("-o", "--output", metavar="PATH", help="output file: .csv, .parquet, .gpkg or .geojson")
    parser.add_argument("--list-stats", action=_ListStats, help="list the stats, one line on each, and exit")
    parser.add_argument("--version", action="version", version=f"zonix {__version__}")
    return parser


def in_command_terms(text: str) -> str:
    """A message of the package in the terms of the command line."""
    for pattern, replacement in COMMAND_TERMS:
        text = re.sub(pattern, replacement, text)
    return text


def _one_line(err: BaseException | Warning | str) -> str:
    return in_command_terms(" ".join(str(err).split())) or type(err).__name__


class _ListStats(argparse.Action):
    """--list-stats: every stat with one line on it, then exit."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        width = max(map(len, STATS))
        sys.stdout.write("".join(f"{name:<{width}}  {text}\n" for name, text in STATS.items()))
        parser.exit()


def _rasters(args: argparse.Namespace) -> list[Any]:
    """The values rasters of -r and --stack, in that order."""
    stacks = [{name: Stack(path) for name, path in given.items()} if isinstance(given, dict) else Stack(given)
              for given in args.stacks]
    return [*args.rasters, *stacks]


def run(args: argparse.Namespace) -> None:
    """Compute the table the parsed command line asks for and write it."""
    if not args.rasters and not args.stacks:
        raise ValueError("give a values raster with -r [NAME=]PATH or --stack [NAME=]PATH")
    if args.output is not None:
        check_output(args.output, kinds=())
    # Without -o the table goes to standard output as CSV, carrying the geometry only when asked.
    options = Options(nodata=_nodata(args.nodata), include_cols=args.include_cols, include_geom=args.include_geom,
                      output="pandas" if args.output is None else args.output, wide=args.wide,
                      class_names=dict(args.class_names) or None, prefix=args.prefix, layer=args.layer,
                      vectors_crs=args.vectors_crs, fix_invalid=args.fix_invalid, strategy=args.strategy,
                      max_cells_in_memory=args.max_cells, block_cache_mb=args.block_cache_mb,
                      progress=args.progress, workers=args.workers, min_coverage=args.min_coverage,
                      http_retries=args.http_retries, http_retry_delay=args.http_retry_delay,
                      threads=args.threads, long=args.long)
    with ExitStack() as stack:
        if args.scheduler is not None:
            options = replace(options, workers=stack.enter_context(distributed.connect(args.scheduler, args.workers)))
        result = compute(args.vectors, _rasters(args), args.stats, args.weights or None, options)
    if args.output is None:
        write_csv(result.long() if options.long else result, sys.stdout, options.include_geom)
    else:
        build_output(result, options.output, options.include_geom, long=options.long)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command; returns the exit status (0 done, 1 bad input or failed run, 2 bad usage)."""
    args = build_parser().parse_args(argv)
    error = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            run(args)
        except KeyboardInterrupt:
            return 130
        except BrokenPipeError:
            # The reader went away (zonix ... | head): stop quietly, also at interpreter exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 0
        except (OSError, ValueError, TypeError, RuntimeError, ImportError, KeyError, IndexError) as err:
            error = err
    for warning in caught:
        print(f"zonix: warning: {_one_line(warning.message)}", file=sys.stderr)
    if error is not None:
        print(f"zonix: error: {_one_line(error)}", file=sys.stderr)
        return 1
    return 0
