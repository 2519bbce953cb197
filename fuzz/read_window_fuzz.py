"""read_window results into both processors: fuzzed arrays, dtypes, shapes, masks, layouts and
objects that are not arrays, for a polygon and a line, unweighted and weighted.

A crash of the interpreter, or an exception of a kind the engine does not document, is a
finding. Errors whose text does not say what is wrong are tallied and listed at exit.
"""

import atexit
import collections
import os
import sys
import warnings

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

with atheris.instrument_imports():
    import engine_doubles

import numpy as np

import _zonix

DTYPES = [np.float32, np.float64, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
          np.uint64, np.bool_, np.float16, np.complex64, object, "U3", "datetime64[s]"]
STATS = ["count", "sum", "mean", "min", "max", "majority", "variety", "values", "coverage", "quantile(q=0.3)",
         "frac", "cell_id", "stdev"]
WEIGHTED = ["weighted_mean", "weighted_sum", "weighted_frac"]
GEOMETRIES = ["POLYGON ((0.5 0.5, 3.5 0.7, 2.2 3.9, 0.5 0.5))", "LINESTRING (0.5 1, 3.5 1, 3.5 3.2)"]
DOCUMENTED = (ValueError, TypeError, RuntimeError, IndexError, OverflowError)
UNCLEAR = ("error_already_set", "Unable to cast", "incompatible function arguments", "Internal error")
unclear = collections.Counter()
warnings.simplefilter("ignore")  # NumPy's casting warnings: the engine's conversions are the subject


@atexit.register
def report():
    for text, n in unclear.most_common():
        print(f"unclear error x{n}: {text}", file=sys.stderr)


def window(fdp, nx, ny):
    kind = fdp.ConsumeIntInRange(0, 15)
    if kind == 0:
        return [None, "text", {"a": 1}, 3.5, [[1, 2]], b"\x00\x01", object()][fdp.ConsumeIntInRange(0, 6)]
    shape = (ny, nx)
    if kind == 1:
        shape = [(), (nx,), (ny, nx, 2), (nx, ny), (ny + 1, nx), (ny, max(nx - 1, 0)), (0, 0)][fdp.ConsumeIntInRange(0, 6)]
    dtype = np.dtype(DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)])
    count = int(np.prod(shape)) if shape else 1
    raw = fdp.ConsumeBytes(count * max(dtype.itemsize, 1))
    if dtype.kind in "biufc" and dtype.itemsize > 0:
        values = np.frombuffer(raw.ljust(count * dtype.itemsize, b"\x00"), dtype=dtype, count=count).copy()
    else:
        values = np.array([raw[k:k + 1] for k in range(count)], dtype=object).astype(dtype) if count else np.array([], dtype)
    arr = values.reshape(shape)
    layout = fdp.ConsumeIntInRange(0, 4)
    if layout == 1 and arr.ndim == 2:
        arr = np.asfortranarray(arr)
    elif layout == 2 and arr.ndim == 2:
        wide = np.zeros((arr.shape[0], arr.shape[1] * 2), dtype=arr.dtype)
        wide[:, ::2] = arr
        arr = wide[:, ::2]
    elif layout == 3:
        mask = np.frombuffer(fdp.ConsumeBytes(count).ljust(count, b"\x00"), dtype=np.uint8, count=count) % 2
        mask = mask.astype(bool).reshape(shape)
        if fdp.ConsumeBool() and mask.ndim:
            mask = mask[..., :-1]
        try:
            arr = np.ma.masked_array(arr, mask=mask)
        except Exception:  # a mask NumPy itself refuses: serve the plain array
            pass
    elif layout == 4:
        arr = np.ma.masked_array(arr, mask=np.ma.nomask)
    return arr


class Fuzzed(_zonix.RasterSource):
    def __init__(self, fdp, name):
        super().__init__()
        self.fdp = fdp
        self.set_name(name)
        self._nodata = [None, 0, -1.0, float("nan"), 255, 1e300][fdp.ConsumeIntInRange(0, 5)]

    def extent(self):
        return (0.0, 0.0, 4.0, 4.0)

    def res(self):
        return (1.0, 1.0)

    def nodata_value(self):
        return self._nodata

    def read_window(self, x0, y0, nx, ny):
        return window(self.fdp, nx, ny)


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    values = Fuzzed(fdp, "v")
    weights = Fuzzed(fdp, "w")
    stats = [STATS[fdp.ConsumeIntInRange(0, len(STATS) - 1)] for _ in range(fdp.ConsumeIntInRange(1, 3))]
    if fdp.ConsumeBool():
        stats.append(WEIGHTED[fdp.ConsumeIntInRange(0, len(WEIGHTED) - 1)])
    processor = [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor][fdp.ConsumeIntInRange(0, 1)]
    geometry = GEOMETRIES[fdp.ConsumeIntInRange(0, 1)]
    try:
        ops = _zonix.prepare_operations(stats, [values], [weights])
        writer = engine_doubles.RowWriter()
        p = processor(engine_doubles.features_of([geometry]), writer)
        for op in ops:
            p.add_operation(op)
        p.set_max_cells_in_memory(fdp.ConsumeIntInRange(1, 20))
        p.process()
    except DOCUMENTED as e:
        text = str(e)
        if not text or any(u in text for u in UNCLEAR):
            unclear[f"{type(e).__name__}: {text[:120]}"] += 1


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
