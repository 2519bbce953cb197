"""From the `stats` argument to engine operations, and from their results to the result columns.

The package adds to the engine's stat descriptors: aliases (std, percentile_N, range), Python
functions as stats, user names kept on every band, a prefix, class shares in wide form, and
missing values where a statistic has none. Everything is computed by the engine's operations;
the package only names, pairs and combines their results."""

import inspect
import numbers
import re
import warnings

import numpy as np

import _zonix

from .errors import UserFunctionError

# What the engine says about each of its stats.
STAT_INFO = _zonix.stat_info()

# Statistics whose result is a value of the raster: without cells the engine writes its missing
# value (the raster's nodata, else NaN or the most negative integer), which the package turns into
# a missing value.
VALUE_STATS = frozenset(name for name, info in STAT_INFO.items() if info.kind == "value")

# Results the engine computes in single precision, whatever the raster's type.
SINGLE_STATS = frozenset(name for name, info in STAT_INFO.items() if info.result_type == "single")

# Results in the values raster's own cell type (single precision for float32 rasters).
RASTER_TYPED = frozenset(name for name, info in STAT_INFO.items() if info.result_type == "raster")

FRAC_STATS = frozenset(name for name, info in STAT_INFO.items() if info.kind == "class_fractions")


def uses_weights(stat):
    """Whether the engine stat `stat` reads the weights raster (the weighted ones and the list of
    weights). Every other stat is computed without the weights, on its values raster's own grid,
    so that giving weights (or other weights) never changes it."""
    info = STAT_INFO.get(stat)
    return info is not None and info.uses_weights


# The package's own stat names, besides the engine's; percentile_N stands for any N in [0, 100];
# counts is the covered cells of every class, planned on the engine's frac.
ALIASES = ("std", "range", "percentile_N", "counts")

_PERCENTILE = re.compile(r"percentile_(\d+(?:\.\d+)?)")
# A percentile alias with a fraction (percentile_12.5) at the start of a descriptor, after its
# result name if any: the engine's names are words, so the package parses it with a word in its place.
_FRACTIONAL_PERCENTILE = re.compile(r"(?:\w+=)?(percentile_\d+\.\d+)(?=\(|$)", re.ASCII)
# What may appear in a descriptor at all: word characters, and blanks, commas, full stops, equals
# signs and hyphens between the parentheses.
_CHARACTER = re.compile(r"[\w ,.=()-]", re.ASCII)

INTERNAL = "__zonix_"  # the start of every field the engine writes for the package


class Descriptor:
    """One stat descriptor split as the engine splits it: name=stat(values,weights,key=value)."""

    def __init__(self, text, name, stat, values, weights, args):
        self.text = text
        self.name = name
        self.stat = stat
        self.values = values
        self.weights = weights
        self.args = args

    @property
    def named_rasters(self):
        return bool(self.values or self.weights)

    def engine_text(self, stat, args):
        """The descriptor for `stat` with options `args`, without its output name (the package
        names the results)."""
        parts = [p for p in (self.values, self.weights) if p] + [f"{k}={v}" for k, v in args.items()]
        return f"{stat}({','.join(parts)})" if parts else stat


def _outline_problem(text):
    """What keeps `text` from having the shape name=stat(arguments)."""
    if not text:
        return "the descriptor is empty; give a stat name, as in 'mean'"
    for char in text:
        if not _CHARACTER.fullmatch(char):
            return (f"{char!r} cannot appear in a descriptor (names are letters, digits and _; an argument list "
                    f"holds rasters and key=value options separated by commas)")
    if text.startswith("="):
        return "nothing before '='; a result name is a word, as in 'm=mean'"
    if text.count("(") != text.count(")") or ("(" in text and not text.endswith(")")):
        return "its parentheses do not enclose one argument list at its end, as in 'mean(dem)'"
    if text.endswith("()"):
        return "the parentheses are empty; leave them out ('mean') or name a raster ('mean(dem)')"
    return "not a stat descriptor; write stat, stat(raster), stat(raster,weights) or name=stat(raster,q=0.5)"


def _engine_problem(text, err):
    """What is wrong with `text`, from the engine's DescriptorError `err`."""
    part = err.part
    if err.fault == "empty_argument":
        return "an argument is empty"
    if err.fault == "raster_after_option":
        return f"the raster {part!r} follows an option; rasters come first"
    if err.fault == "third_raster":
        return (f"{part!r} would be a third raster; a stat takes a values raster, a weights raster, "
                f"then options key=value")
    if err.fault == "repeated_option":
        return f"the option {part!r} is given twice"
    if err.fault == "malformed_option":
        return f"the option {part!r} has more than one '='"
    return _outline_problem(text)


def _read(text):
    """(Descriptor, None) for a well-formed `text`, else (None, what is wrong with it). The
    engine's parser decides; the package refuses besides options without a name or a value."""
    fractional = _FRACTIONAL_PERCENTILE.match(text)
    engine_text = text
    if fractional:
        start, end = fractional.span(1)
        engine_text = text[:start] + "percentile" + text[end:]
    try:
        engine_text.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate, which no text handed to the engine can hold
        return None, _outline_problem(text)
    try:
        parsed = _zonix.parse_stat_descriptor(engine_text)
    except _zonix.DescriptorError as err:
        return None, _engine_problem(text, err)
    for raster in (parsed.values, parsed.weights):
        # A lone "key=" has one piece, which the engine takes for a raster name.
        if raster.endswith("="):
            key = raster[:-1]
            return None, f"the option {key!r} has no value" if key else f"the option {raster!r} has no name"
    for key, value in parsed.args.items():
        if not key:
            return None, f"the option {'=' + value!r} has no name"
        if not value:
            return None, f"the option {key!r} has no value"
    stat = fractional.group(1) if fractional else parsed.stat
    return Descriptor(text, parsed.name, stat, parsed.values, parsed.weights, dict(parsed.args)), None


def parse(text):
    """The Descriptor of `text`, or None when it is not well formed."""
    return _read(text)[0]


def read_descriptor(text):
    """The Descriptor of `text`; raises ValueError naming it and what is wrong with it."""
    descriptor, problem = _read(text)
    if descriptor is None:
        hint = ("; several stats are separate descriptors, as in ['min', 'max', 'mean']"
                if len(text.split()) > 1 else "")
        raise ValueError(f"stat {text!r}: {problem}{hint}")
    return descriptor


def split_descriptors(text):
    """A str of stats: one descriptor, or several separated by blanks ("min max mean") when every
    part is a descriptor of its own."""
    text = text.strip()
    parts, depth, current = [], 0, ""
    for char in text:
        depth += {"(": 1, ")": -1}.get(char, 0)
        if char.isspace() and depth == 0:
            if current:
                parts.append(current)
            current = ""
        else:
            current += char
    if current:
        parts.append(current)
    if len(parts) > 1 and all(parse(part) is not None for part in parts):
        return parts
    return [text]


class Request:
    """One statistic asked for: a descriptor, with the engine stat(s) it stands for and, for a
    Python function, the function."""

    def __init__(self, descriptor, engine_stats, display, args, function=None):
        self.descriptor = descriptor
        self.engine_stats = engine_stats  # one engine stat, or two ("max", "min") for range
        self.display = display            # the stat's part of the column names
        self.args = args                  # the options handed to the engine
        self.function = function
        self.alias = display != engine_stats[0] or function is not None

    @property
    def text(self):
        return self.descriptor.text


def _function_name(function):
    name = getattr(function, "__name__", None)
    if not isinstance(name, str) or not name.isidentifier():
        raise ValueError(f"stats: the function {function!r} has no name to give its column; "
                         f"give it one as a pair, as in ('share', function)")
    return name


def _function_request(given, name_text, function):
    descriptor = parse(name_text)
    if descriptor is None or descriptor.args:
        raise ValueError(f"stats: {given!r}: a function's name is a name, optionally with its rasters, as in "
                         f"'share', 'share(dem)' or 's=share(dem,pop)'")
    return Request(descriptor, ("count",), descriptor.stat, {}, function)


def requests(stats):
    """The Requests of the `stats` argument, in order."""
    if isinstance(stats, str) or callable(stats) or isinstance(stats, tuple):
        stats = [stats]
    try:
        stats = list(stats)
    except TypeError:
        raise TypeError(f"stats must be a stat descriptor, a function or a list of them, "
                        f"got {type(stats).__name__}") from None
    if not stats:
        raise ValueError("stats: no stat requested (for example stats=\"mean\")")
    result = []
    for stat in stats:
        if isinstance(stat, tuple) and len(stat) == 2 and isinstance(stat[0], str) and callable(stat[1]):
            result.append(_function_request(stat, stat[0], stat[1]))
        elif callable(stat) and not isinstance(stat, str):
            result.append(_function_request(stat, _function_name(stat), stat))
        elif isinstance(stat, str):
            result.extend(_descriptor_request(text) for text in split_descriptors(stat))
        else:
            raise TypeError(f"stats: every stat is a descriptor (str), a function or a (name, function) "
                            f"pair, got {stat!r}")
    return result


def _check_quantile(text, q):
    # The engine reads q only when it builds the operation and accepts NaN then, failing at the
    # first feature with cells: refused here, before anything is read.
    try:
        value = float(q) if "_" not in q else None
    except ValueError:
        value = None
    if value is None or not 0 <= value <= 1:
        raise ValueError(f"stat {text!r}: the quantile q must be a number from 0 to 1, got {q!r}")


def _descriptor_request(text):
    descriptor = read_descriptor(text)
    stat, args = descriptor.stat, dict(descriptor.args)
    if stat == "quantile" and "q" in args:
        _check_quantile(text, args["q"])
    if stat == "std":
        return Request(descriptor, ("stdev",), stat, args)
    if stat == "range":
        return Request(descriptor, ("max", "min"), stat, args)
    if stat == "counts":
        return Request(descriptor, ("frac",), stat, args)
    percentile = _PERCENTILE.fullmatch(stat)
    if percentile and "q" not in args:
        q = float(percentile.group(1)) / 100
        if q > 1:
            raise ValueError(f"stat {text!r}: a percentile lies between 0 and 100")
        return Request(descriptor, ("quantile",), stat, dict(args, q=repr(q)))
    return Request(descriptor, (stat,), stat, args)


def column_name(request, engine_name, suffix):
    """The result column of one engine operation of `request`, named `engine_name` by the
    engine (which ignores a user name without raster names); `suffix` is what the engine adds
    to a quantile's name (as "_90").

    The engine's name is kept, with the user's name (when given) in place of the stat and band
    parts of it, and aliases and functions named as they were written."""
    descriptor = request.descriptor
    stat = request.engine_stats[0]
    tail = "" if request.alias else suffix
    if not descriptor.stat or not engine_name.endswith(stat + suffix):
        return engine_name
    bands = engine_name[:len(engine_name) - len(stat + suffix)]  # "", "red_" or "red_pop_"
    if descriptor.name and descriptor.named_rasters:
        return descriptor.name + tail
    if descriptor.name:
        return descriptor.name + ("_" + bands[:-1] if bands else "") + tail
    return bands + request.display + tail


def takes_weights(function):
    """Whether `function` can be called with values, coverage and weights."""
    try:
        inspect.signature(function).bind(None, None, None)
    except TypeError:
        return False
    except ValueError:  # no signature to read: assume it does
        return True
    return True


def _storable(result, what):
    """A function's result as one of the kinds the engine stores (None: no value)."""
    if result is None or isinstance(result, (str, float)):
        return result
    if isinstance(result, (bool, np.bool_)):
        return int(result)
    if isinstance(result, numbers.Integral):
        result = int(result)
        # Up to the largest uint64, as the values of a uint64 raster reach.
        if not -2**63 <= result < 2**64:
            raise UserFunctionError(f"{what} returned {result}, an integer beyond 64 bits")
        return result
    if isinstance(result, np.generic):
        return _storable(result.item(), what)
    if isinstance(result, numbers.Real):
        return float(result)
    if isinstance(result, (list, tuple, np.ndarray)):
        array = np.asarray(result)
        if array.ndim == 0:
            return _storable(array.item(), what)
        if array.ndim != 1 or array.dtype.kind not in "biuf":
            raise UserFunctionError(f"{what} returned an array of shape {array.shape} and type {array.dtype}; "
                                    f"a list result is a 1-D array of numbers")
        if array.dtype.kind == "f":
            return array.astype(np.float64 if array.dtype.itemsize > 4 else np.float32, copy=False)
        return array.astype(np.uint64 if array.dtype == np.uint64 else np.int64, copy=False)
    raise UserFunctionError(f"{what} returned {type(result).__name__}; a result is a number, a str, "
                            f"a 1-D array of numbers or None")


def user_stat(function, column):
    """The callable the engine calls for `function`: its result made storable. For a feature
    without cells the function is called with empty arrays, and an error then is read as no
    value (as max() of nothing)."""
    what = f"stat {column!r} ({getattr(function, '__name__', function)!r})"

    def call(values, coverage, *weights):
        empty = len(values) == 0
        try:
            if empty:
                # The mean of nothing and its kind warn; for a feature without cells that is expected.
                with warnings.catch_warnings(), np.errstate(all="ignore"):
                    warnings.simplefilter("ignore", RuntimeWarning)
                    result = function(values, coverage, *weights)
            else:
                result = function(values, coverage, *weights)
        except Exception as err:
            if empty:
                return None
            raise UserFunctionError(f"{what} raised {type(err).__name__}: {err}") from err
        return _storable(result, what)

    return call


def cell_dtype(source):
    """The NumPy type of the cells the engine reads from `source`."""
    dtype = getattr(source, "cell_dtype", None)
    if dtype is not None:
        return np.dtype(dtype)
    try:
        return np.asarray(source.read_window(0, 0, 0, 0)).dtype
    except Exception:  # a source that cannot say: treated as double
        return np.dtype(np.float64)


def integer_kind(dtype):
    """How a column of values of cells of `dtype` is typed when they are integers (the `nullable` of
    writers.result_column): "uint" for uint64, whose values int64 does not all hold, "int" for the
    other integers, None for floats."""
    if dtype.kind not in "iu":
        return None
    return "uint" if dtype == np.uint64 else "int"


def precision(stat, values, weights):
    """"single" when the engine's result has single precision, else "double"."""
    if stat in SINGLE_STATS:
        return "single"
    if stat in RASTER_TYPED:
        return "single" if cell_dtype(values) == np.float32 else "double"
    if stat == "weights" and weights is not None:
        return "single" if cell_dtype(weights) == np.float32 else "double"
    return "double"


def class_label(value, names, single):
    """The column label of a class: its name, else its value (whole numbers without ".0")."""
    if names and value in names:
        return str(names[value])
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    if isinstance(value, float) and single:
        return str(np.float32(value))
    return str(value)


def check_class_names(class_names, wide):
    if class_names is None:
        return {}
    if not isinstance(class_names, dict):
        raise TypeError(f"class_names must be a dict class value -> label, got {type(class_names).__name__}")
    for value, label in class_names.items():
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"class_names: classes are numbers (the raster's values), got {value!r}")
        if not isinstance(label, str) or not label:
            raise TypeError(f"class_names: labels are non-empty str, got {label!r} for class {value!r}")
    return class_names
