/*
 * Exposes the engine's operations to Python: those built from a stat name, those whose result a
 * Python function computes, and lists of them made from descriptors, along with read-only facts
 * about stats and descriptors. For a Python-computed operation, the accumulator's cells are copied
 * into NumPy arrays, handed to the function, and its answer is written to the output feature
 * according to its Python type. Operations refer to their raster sources by plain pointer, so
 * creating one from Python also ties the sources' Python objects to it. Engine errors become
 * Python exceptions through a translator that relies on classes stored once per process.
 */
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "zonix/processing/worker_pool.h"
#include "numpy_raster.h"
#include "zonix/feature/feature.h"
#include "zonix/operations/descriptor_parser.h"
#include "zonix/operations/errors.h"
#include "zonix/operations/operation.h"
#include "zonix/operations/stat_table.h"
#include "zonix/operations/prepare_operations.h"
#include "zonix/raster/raster_source.h"
#include "zonix/stats/stats_accumulator.h"

namespace py = pybind11;

namespace zonix {

namespace {

// An operation whose result is computed by a Python function from the stored cell values and
// coverage fractions (and weights, when it takes them) of one feature. The function is called
// with the interpreter lock held, which processing never releases.
class PythonOperation : public Operation {
public:
    // The sources are passed on as plain pointers and not owned here; the Python binding keeps
    // their objects alive for as long as the operation's own Python object.
    PythonOperation(py::function function, std::string name, RasterSource* values, RasterSource* weights,
                    bool takes_weights)
        : Operation("", std::move(name), values, weights),
          function_(std::move(function)),
          takes_weights_(takes_weights) {}

    // A clone shares the Python function and the raster sources with the original. Copying
    // function_ raises a Python reference count, so the interpreter lock must be held here.
    std::unique_ptr<Operation> clone() const override {
        // Plain new, because std::make_unique cannot reach the private copy constructor.
        return std::unique_ptr<Operation>(new PythonOperation(*this));
    }

    // These answers have to match what set_result reads from the accumulator: values and coverage
    // fractions in every case, weights only when the function takes them. A new read there needs
    // its flag here.
    bool requires_stored_values() const override { return true; }
    bool requires_stored_weights() const override { return takes_weights_; }
    bool requires_stored_coverage_fractions() const override { return true; }
    bool calls_out() const override { return true; }

    // Learned by calling the function on empty arrays. Throws std::out_of_range when it
    // returns None for them, since no field is written then.
    FieldType result_type() const override {
        // The scratch feature holds only what the function's answer for no cells put there, so the
        // type is that of the empty case: a function giving 0 for empty arrays and 1.5 otherwise
        // is reported as an integer. Each call runs the Python function again.
        MapFeature scratch;
        set_empty_result(scratch);
        return scratch.field_type(name);
    }

    // On the thread that called the processor, as every call into Python of processing.
    void set_result(const StatsVariant& stats, Feature& out) const override {
        WorkerPool::run_on_caller([&] {
            // Taken inside the callback because the lock belongs to the thread that runs it. It is
            // declared before the arrays and the result, so those are released while it is still
            // held.
            py::gil_scoped_acquire gil;
            // The visit picks the accumulator's concrete value and weight types, which decide the
            // dtypes of the arrays. An exception raised by the function leaves here before store
            // runs, so nothing is written to the feature.
            const py::object result = std::visit(
                [this](const auto& acc) -> py::object {
                    // The arrays are fresh copies, so the function may change or keep them without
                    // touching the accumulator.
                    py::array values = numpy_list(acc.values());
                    py::array coverage = numpy_list(acc.coverage_fractions());
                    if (takes_weights_) return function_(values, coverage, numpy_list(acc.weights()));
                    return function_(values, coverage);
                },
                stats);
            // Still under the lock, as store inspects and converts the Python object.
            store(result, out);
        });
    }

private:
    // Private, so that copies are made through clone only.
    PythonOperation(const PythonOperation&) = default;

    // The array NumPy would make of the list of these numbers: float64 for floating values,
    // the default integer (int64) for integers, uint64 for unsigned 64-bit values (which int64
    // does not hold), and float64 when there are none.
    template <typename T>
    static py::array numpy_list(const std::vector<T>& v) {
        using Out = std::conditional_t<std::is_floating_point_v<T>, double,
                                       std::conditional_t<std::is_same_v<T, std::uint64_t>, T, std::int64_t>>;
        // Tested before Out plays any part: an empty vector of int32 gives a float64 array of
        // length 0, while {3, 4} gives an int64 one.
        if (v.empty()) return py::array_t<double>(0);
        py::array_t<Out> a(static_cast<py::ssize_t>(v.size()));
        Out* dst = a.mutable_data();
        // Single-precision values are widened, not rounded to short decimals: 0.1f arrives in
        // Python as 0.10000000149011612.
        for (std::size_t i = 0; i < v.size(); ++i) dst[i] = static_cast<Out>(v[i]);
        return a;
    }

    // Copies a one-dimensional array-like into a vector of T, converting elements of another type
    // even where that loses precision, since forcecast allows it.
    template <typename T>
    static std::vector<T> list_of(const py::handle& r) {
        // c_style makes the elements contiguous, which the pointer range below depends on; a
        // strided view such as a[::2] is copied into a packed array first.
        const auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(r);
        if (!a) throw py::error_already_set();
        // A zero-dimensional array is refused too, with 0 in the message; an array of shape (0,)
        // passes and gives an empty vector.
        if (a.ndim() != 1) {
            throw py::cast_error("Unable to convert the " + std::to_string(a.ndim()) +
                                 "-dimensional array returned from Python operation to a list");
        }
        // The vector owns its elements, so the stored field does not depend on the Python array,
        // which is released on return.
        return std::vector<T>(a.data(), a.data() + a.size());
    }

    // Writes the function's answer to the field `name`, choosing the field type from the Python
    // type. The tests run in order and the first match decides; an answer that none of them
    // accepts raises. Needs the interpreter lock.
    void store(const py::object& r, Feature& out) const {
        PyObject* p = r.ptr();
        // bool is a subclass of int in Python, so True is stored as the integer 1.
        if (PyLong_Check(p)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            // -1 is a valid value and also what an overflow returns, and neither sets a Python
            // error, so only a pending error tells a failure apart.
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            // Above the largest int64, as values of a uint64 raster are: unsigned, or the cast
            // error beyond 64 bits.
            if (overflow > 0) return out.set_uint64(name, r.cast<std::uint64_t>());
            // Below the smallest int64 there is no wider type to fall back on: for -2**63 - 1 the
            // cast is there to throw its cast error. Everything from -2**63 to 2**63 - 1 is stored
            // from v.
            return out.set(name, overflow < 0 ? r.cast<std::int64_t>() : static_cast<std::int64_t>(v));
        }
        // numpy.float64 is a subclass of Python's float, so such scalars are stored here as
        // doubles as well.
        if (PyFloat_Check(p)) return out.set(name, r.cast<double>());
        if (PyUnicode_Check(p)) return out.set(name, r.cast<std::string>());
        // The tag carries the element type, which list_of then uses for the vector, so the array
        // field keeps that type. Only when the helper returns false are the None test and the
        // error below reached.
        if (with_numpy_value_type(r, [&](auto tag) { out.set(name, list_of<typename decltype(tag)::type>(r)); })) {
            return;
        }
        // None is a valid answer and leaves the feature without this field, instead of storing a
        // missing value.
        if (r.is_none()) return;
        throw std::runtime_error("Unhandled type returned from Python operation");
    }

    // An owned reference: destroying an operation lowers a Python reference count, which also
    // needs the interpreter lock.
    py::function function_;
    // Decides both whether the accumulator is asked to keep weights and whether the function gets
    // a third argument, so the two cannot disagree.
    bool takes_weights_;
};

// The core needs a real values source; None would otherwise pass the binding as a null pointer.
void require_source(const RasterSource* source, const std::string& what) {
    // `what` begins the message, so callers pass the argument's name, with its index for a list
    // element.
    if (source == nullptr) throw py::type_error(what + " must be a raster source, not None");
}

// Ties the Python object of every raster source the operation uses to the operation's Python
// object, so that a caller who drops a source cannot leave the operation pointing at freed memory.
void keep_sources_alive(const py::handle& op_object, const Operation& op) {
    // Casting by reference finds the Python object already registered for this pointer, so the
    // caller's own source object is held and no second owner is made.
    py::detail::keep_alive_impl(op_object, py::cast(op.values, py::return_value_policy::reference));
    // An unweighted operation has a null weights pointer and so only one source to hold.
    if (op.weights) {
        py::detail::keep_alive_impl(op_object, py::cast(op.weights, py::return_value_policy::reference));
    }
}

// The Python classes of the engine's StatError family and of malformed descriptors, made once
// per process.
struct StatErrorTypes {
    // Parent of the four classes that follow it, so catching it in Python catches them too.
    py::object base;
    py::object unknown_stat;
    py::object unknown_raster;
    py::object missing_weights;
    py::object band_count;
    // Derives from RuntimeError directly, so catching StatError does not catch a malformed
    // descriptor.
    py::object descriptor;
};

// Unlike a function-local static, this cannot deadlock between the interpreter lock and the
// static's initialization guard. The stored classes are never destroyed, so no reference is
// dropped after the interpreter has shut down.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<StatErrorTypes> stat_error_types;

// The text becomes the .fault attribute that Python callers compare against, so changing a string
// here changes the Python interface.
const char* fault_name(DescriptorError::Fault fault) {
    using Fault = DescriptorError::Fault;
    switch (fault) {
        case Fault::empty: return "empty";
        case Fault::no_stat: return "no_stat";
        case Fault::empty_argument: return "empty_argument";
        case Fault::raster_after_option: return "raster_after_option";
        case Fault::third_raster: return "third_raster";
        case Fault::repeated_option: return "repeated_option";
        case Fault::malformed_option: return "malformed_option";
        case Fault::left_over: return "left_over";
    }
    // Reached only for a value that is none of the cases above; leaving out a default lets the
    // compiler warn about an enumerator without a case.
    return "";
}

// These strings are listed in the docstring of StatInfo.kind; the two change together.
const char* kind_name(ResultKind kind) {
    switch (kind) {
        case ResultKind::scalar: return "scalar";
        case ResultKind::value: return "value";
        case ResultKind::cells: return "cells";
        case ResultKind::classes: return "classes";
        case ResultKind::class_fractions: return "class_fractions";
    }
    return "";
}

// The text need not be the enumerator's name: double_precision is reported as "double", as the
// docstring of StatInfo.result_type says.
const char* type_name(ResultType type) {
    switch (type) {
        case ResultType::single: return "single";
        case ResultType::raster: return "raster";
        case ResultType::weights: return "weights";
        case ResultType::double_precision: return "double";
        case ResultType::integer: return "integer";
    }
    return "";
}

const char* keeps_name(Keeps keeps) {
    switch (keeps) {
        case Keeps::totals: return "totals";
        case Keeps::variance: return "variance";
        case Keeps::histogram: return "histogram";
        case Keeps::values: return "values";
        case Keeps::weights: return "weights";
        case Keeps::coverage_fractions: return "coverage_fractions";
        case Keeps::xy: return "xy";
    }
    return "";
}

// Goes through Python's repr, so quotes and control characters are escaped as Python would: max
// becomes 'max', and a newline becomes \n. Needs the interpreter lock.
std::string quoted(const std::string& s) { return py::str(py::repr(py::str(s))); }

// The facts about the built-in stats and the parts of a descriptor, as small read-only values.
void bind_stat_facts(py::module_& m) {
    // No constructor is bound, so Python code obtains these objects from stat_info() and cannot
    // make its own.
    py::class_<StatInfo>(m, "StatInfo", "What the engine knows about one of its stats.")
        .def_property_readonly(
            "name", [](const StatInfo& s) { return s.name; }, "The stat's name.")
        .def_property_readonly(
            "uses_weights", [](const StatInfo& s) { return s.uses_weights; },
            "Whether it reads the weights raster; every other stat is computed without it.")
        .def_property_readonly(
            "needs_weights", [](const StatInfo& s) { return s.needs_weights; },
            "Whether it is refused without a weights raster.")
        .def_property_readonly(
            "kind", [](const StatInfo& s) { return kind_name(s.kind); },
            "What it writes per feature: \"scalar\", \"value\" (of the raster, or its missing value), \"cells\" "
            "(one entry per cell), \"classes\" (the distinct values) or \"class_fractions\" (one per class).")
        .def_property_readonly(
            "result_type", [](const StatInfo& s) { return type_name(s.type); },
            "The type of its numbers: \"single\" (single precision), \"raster\" (the values raster's cell type), "
            "\"weights\" (the weights raster's), \"double\" or \"integer\".")
        .def_property_readonly(
            "keeps", [](const StatInfo& s) { return keeps_name(s.keeps); },
            "What the accumulator keeps for it besides its totals (\"totals\": nothing more).")
        .def("__repr__", [](const StatInfo& s) {
            return "StatInfo(name=" + quoted(s.name) + ", uses_weights=" + (s.uses_weights ? "True" : "False") +
                   ", needs_weights=" + (s.needs_weights ? "True" : "False") + ", kind=" + quoted(kind_name(s.kind)) +
                   ", result_type=" + quoted(type_name(s.type)) + ", keeps=" + quoted(keeps_name(s.keeps)) + ")";
        });
    m.def(
        "stat_info",
        [] {
            py::dict infos;
            // The cast copies each StatInfo, and the dict is built anew per call, so a caller who
            // edits it changes nothing in the engine. A dict keeps insertion order, which is the
            // order stat_infos() gives.
            for (const StatInfo& s : stat_infos()) infos[py::str(s.name)] = py::cast(s);
            return infos;
        },
        "{name: StatInfo} of every stat the engine builds, in alphabetical order.");

    py::class_<StatDescriptor>(m, "StatDescriptor", "A stat descriptor split into its parts.")
        .def_property_readonly(
            "name", [](const StatDescriptor& d) { return d.name; }, "The result name before \"=\", or \"\".")
        .def_property_readonly(
            "stat", [](const StatDescriptor& d) { return d.stat; }, "The stat name.")
        .def_property_readonly(
            "values", [](const StatDescriptor& d) { return d.values; }, "The values raster's name, or \"\".")
        .def_property_readonly(
            "weights", [](const StatDescriptor& d) { return d.weights; }, "The weights raster's name, or \"\".")
        .def_property_readonly(
            "args", [](const StatDescriptor& d) { return d.args; }, "{key: value} of the options, as text.")
        .def("__repr__", [](const StatDescriptor& d) {
            // The options are turned into a Python dict first, so they print as one, for example
            // {'q': '0.5'}.
            return "StatDescriptor(name=" + quoted(d.name) + ", stat=" + quoted(d.stat) + ", values=" +
                   quoted(d.values) + ", weights=" + quoted(d.weights) + ", args=" +
                   std::string(py::str(py::repr(py::cast(d.args)))) + ")";
        });
    m.def("parse_stat_descriptor", &parse_stat_descriptor, py::arg("descriptor"),
          "The parts of `descriptor` (name=stat(values,weights,key=value)); raises DescriptorError when it does not "
          "parse.");
}

// Raises an instance of `type` with the message and the parts of `e` as attributes; `descriptor`
// is None when the stat did not come from a descriptor.
void raise_stat_error(const py::object& type, const StatError& e, const py::dict& extra = py::dict()) {
    // The instance is made by hand, not from a bare message, so that attributes can be set on it
    // before it is raised.
    py::object error = type(e.what());
    error.attr("stat") = py::str(e.stat());
    error.attr("descriptor") = e.descriptor().empty() ? py::object(py::none()) : py::str(e.descriptor());
    // Adds the attributes that only some of the classes have, such as .raster, under the names
    // used as keys.
    for (const auto item : extra) py::setattr(error, item.first, item.second);
    // Leaves the error pending in the interpreter, which takes its own references; pybind11 then
    // returns to Python with it.
    PyErr_SetObject(type.ptr(), error.ptr());
}

// Subclasses of RuntimeError, so that every caller catching RuntimeError or matching the message
// sees what it saw before; a caller who wants the parts reads the attributes instead.
void bind_stat_errors(py::module_& m) {
    // The classes are made inside the once-only call, and the base comes first because the
    // subclasses are created from it.
    stat_error_types.call_once_and_store_result([&m] {
        StatErrorTypes t;
        t.base = py::exception<StatError>(m, "StatError", PyExc_RuntimeError);
        t.unknown_stat = py::exception<UnknownStatError>(m, "UnknownStatError", t.base);
        t.unknown_raster = py::exception<UnknownRasterError>(m, "UnknownRasterError", t.base);
        t.missing_weights = py::exception<MissingWeightsError>(m, "MissingWeightsError", t.base);
        t.band_count = py::exception<BandCountError>(m, "BandCountError", t.base);
        t.descriptor = py::exception<DescriptorError>(m, "DescriptorError", PyExc_RuntimeError);
        t.base.attr("__doc__") = "A stat that cannot be built; .stat is its name, .descriptor the descriptor or None.";
        t.unknown_stat.attr("__doc__") = "No stat of that name (.stat).";
        t.unknown_raster.attr("__doc__") = "A descriptor names a raster (.raster) that was not given.";
        t.missing_weights.attr("__doc__") = "A weighted stat without a weights raster.";
        t.band_count.attr("__doc__") =
            "Value and weight bands that cannot be paired (.value_bands, .weight_bands: their counts).";
        t.descriptor.attr("__doc__") =
            "A stat descriptor (.descriptor) that does not parse: .fault names the rule it breaks, .part the text at "
            "fault (\"\" when none).";
        return t;
    });
    // Registered after the classes are stored, since it reads them. It must capture nothing, as
    // pybind11 keeps it as a plain function pointer. An exception that no branch below catches
    // leaves the lambda, and pybind11 offers it to the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        const StatErrorTypes& t = stat_error_types.get_stored();
        try {
            // The branches run from derived to base: with StatError first, an UnknownRasterError
            // would reach Python as a plain StatError without its .raster.
            std::rethrow_exception(p);
        } catch (const UnknownStatError& e) {
            raise_stat_error(t.unknown_stat, e);
        } catch (const UnknownRasterError& e) {
            raise_stat_error(t.unknown_raster, e, py::dict(py::arg("raster") = e.raster()));
        } catch (const MissingWeightsError& e) {
            raise_stat_error(t.missing_weights, e);
        } catch (const BandCountError& e) {
            raise_stat_error(t.band_count, e,
                             py::dict(py::arg("value_bands") = e.value_bands(), py::arg("weight_bands") = e.weight_bands()));
        } catch (const StatError& e) {
            // Also takes any StatError subclass without a branch of its own, which then appears in
            // Python as the base class.
            raise_stat_error(t.base, e);
        } catch (const DescriptorError& e) {
            // Built separately because this error has no stat to report; it carries the rule
            // broken and the offending text instead.
            py::object error = t.descriptor(e.what());
            error.attr("descriptor") = py::str(e.descriptor());
            error.attr("fault") = py::str(fault_name(e.fault()));
            error.attr("part") = py::str(e.part());
            PyErr_SetObject(t.descriptor.ptr(), error.ptr());
        }
    });
}

}  // namespace

void bind_operations(py::module_& m) {
    bind_stat_errors(m);
    bind_stat_facts(m);

    m.def("stat_names", [] { return py::tuple(py::cast(stat_names())); },
          "The names of the engine's stats, in alphabetical order.");

    // keep_alive<1, 4> and <1, 5>: the new operation keeps its values and weights sources alive.
    py::class_<Operation>(m, "Operation", "One statistic over a values raster and optional weights.")
        .def(py::init([](std::string stat, std::string name, RasterSource* values, RasterSource* weights,
                         OperationOptions options) {
                 // In the keep_alive numbers below, 1 is the object being built, so values, the
                 // third Python argument, is 4 and weights is 5; reordering the parameters means
                 // renumbering them. Weights may be None: it arrives as a null pointer, and
                 // keep_alive ignores None.
                 require_source(values, "Operation values");
                 return create_operation(std::move(stat), std::move(name), values, weights, std::move(options));
             }),
             py::arg("stat"), py::arg("name"), py::arg("values"), py::arg("weights"), py::arg("options"),
             py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
             "The built-in stat `stat`, its result called `name`; options are the descriptor's keyword arguments.")
        .def("grid", &Operation::grid, "The merged grid of the rasters; it has no Python form (raises TypeError).")
        .def(
            "merged_grid",
            [](const Operation& op) {
                // Unpacked into plain numbers because the grid type itself cannot be converted to
                // a Python object.
                const Grid<bounded_extent> g = op.grid();
                return py::make_tuple(py::make_tuple(g.xmin(), g.ymin(), g.xmax(), g.ymax()),
                                      py::make_tuple(g.dx(), g.dy()));
            },
            "((xmin, ymin, xmax, ymax), (dx, dy)) of the grid the operation is computed on.")
        .def("weighted", &Operation::weighted, "Whether the operation has a weights raster.")
        .def_property_readonly(
            "stat", [](const Operation& op) { return op.stat; }, "The stat name.")
        .def_property_readonly(
            "name", [](const Operation& op) { return op.name; }, "The name of the result field.")
        .def_property_readonly(
            "values", [](const Operation& op) { return op.values; }, py::return_value_policy::reference,
            "The values raster source.")
        .def_property_readonly(
            "weights", [](const Operation& op) { return op.weights; }, py::return_value_policy::reference,
            "The weights raster source, or None.");

    // Operation has to be registered before this, since pybind11 refuses a class whose base it
    // does not know yet.
    py::class_<PythonOperation, Operation>(m, "PythonOperation",
                                           "An operation whose result a Python function computes.")
        .def(py::init([](py::function function, std::string name, RasterSource* values, RasterSource* weights,
                         bool takes_weights) {
                 // Only values is checked here, as None for weights makes an unweighted operation.
                 require_source(values, "PythonOperation values");
                 return std::make_unique<PythonOperation>(std::move(function), std::move(name), values, weights,
                                                          takes_weights);
             }),
             py::arg("function"), py::arg("name"), py::arg("values"), py::arg("weights"), py::arg("takes_weights"),
             py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
             "function(values, coverage[, weights]) of each feature's cell arrays gives its result `name`.");

    m.def(
        "prepare_operations",
        [](const std::vector<std::string>& descriptors, const std::vector<RasterSource*>& rasters,
           const std::vector<RasterSource*>& weights) {
            // A None inside the list converts to a null pointer, so each element is checked before
            // the engine sees it. For [a, None] the message names prepare_operations rasters[1].
            for (std::size_t i = 0; i < rasters.size(); ++i) {
                require_source(rasters[i], "prepare_operations rasters[" + std::to_string(i) + "]");
            }
            // None is refused inside this list too; a call without weights passes an empty list,
            // for which the loop does nothing.
            for (std::size_t i = 0; i < weights.size(); ++i) {
                require_source(weights[i], "prepare_operations weights[" + std::to_string(i) + "]");
            }
            std::vector<std::unique_ptr<Operation>> ops = prepare_operations(descriptors, rasters, weights);
            py::list result;
            for (auto& op : ops) {
                // Taken before the move below, which leaves op null. The operation itself stays at
                // the same address once Python owns it, so the reference holds while obj lives.
                const Operation& ref = *op;
                py::object obj = py::cast(std::move(op));
                // The sources are elements of the argument lists, which keep_alive's argument
                // numbers cannot point to, so each operation is tied to the sources it actually
                // uses. This has to happen before obj is moved into the list.
                keep_sources_alive(obj, ref);
                result.append(std::move(obj));
            }
            return result;
        },
        py::arg("descriptors"), py::arg("rasters"), py::arg("weights"),
        "The operations of stat descriptors over named rasters and weights, in descriptor order.");
}

}  // namespace zonix
