/*
 * Computes per-feature statistics at every step of a NumPy array shaped (step, row, column) and
 * binds that to Python. The bound lambda resolves the stat names and the element type; sweep then
 * checks the inputs, turns grid cell ids into element offsets within one plane, and has
 * sweep_steps fill one StepTotals per feature and step. Features are split over threads with the
 * interpreter lock released, and the lock is held again when the totals become NumPy arrays. The
 * checks must come before the threaded part, which follows raw pointers by these offsets and
 * bounds.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "numpy_raster.h"
#include "zonix/stats/step_sweep.h"

namespace py = pybind11;

namespace zonix {
namespace {

using ids_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using fraction_array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using weight_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

StepStat stat_of(const std::string& name) {
    if (name == "count") return StepStat::count;
    if (name == "sum") return StepStat::sum;
    if (name == "mean") return StepStat::mean;
    if (name == "weighted_sum") return StepStat::weighted_sum;
    if (name == "weighted_mean") return StepStat::weighted_mean;
    throw py::value_error("sweep_steps: no step sweep for the stat '" + name + "'");
}

// Strides of a three-dimensional array in elements of `item` bytes, or false when one is not a
// whole number of them.
bool element_strides(const py::array& a, std::size_t item, std::ptrdiff_t (&out)[3]) {
    // NumPy gives strides in bytes. For float cells, strides of (4800, 80, 4) become (1200, 20,
    // 1); an array reversed along an axis gives a negative stride there, which is kept.
    for (int d = 0; d < 3; ++d) {
        const auto s = static_cast<std::ptrdiff_t>(a.strides(d));
        if (s % static_cast<std::ptrdiff_t>(item) != 0) return false;
        out[d] = s / static_cast<std::ptrdiff_t>(item);
    }
    // Whole strides are not enough: the first cell must also sit on a multiple of the item size,
    // or every read through a typed pointer would be misaligned.
    return reinterpret_cast<std::uintptr_t>(a.data()) % item == 0;
}

// The element offset in a step's plane of every cell of the raster's grid named by `ids` (row x
// columns + column), for the window of `rows` x `cols` cells whose first cell is (row0, col0).
// Throws ValueError for a cell outside the window: the sweep reads nothing it was not given.
std::vector<std::int64_t> plane_offsets(const std::int64_t* ids, std::size_t n, std::int64_t grid_cols,
                                        std::int64_t row0, std::int64_t col0, std::int64_t rows, std::int64_t cols,
                                        std::ptrdiff_t row_step, std::ptrdiff_t col_step) {
    std::vector<std::int64_t> offsets(n);
    for (std::size_t i = 0; i < n; ++i) {
        // With grid_cols 100 and the window's first cell at (10, 30), id 1234 is grid cell (12,
        // 34) and so window cell (2, 4). With a row_step of 20 and a col_step of 1 its offset is
        // 44.
        const std::int64_t row = ids[i] / grid_cols - row0;
        const std::int64_t col = ids[i] % grid_cols - col0;
        // The id's own sign is tested because C++ division truncates toward zero: id -1 gives grid
        // row 0 and column -1, which a window with a negative col0 could otherwise accept.
        if (ids[i] < 0 || row < 0 || row >= rows || col < 0 || col >= cols) {
            throw py::value_error("sweep_steps: cell " + std::to_string(ids[i]) + " lies outside the window of " +
                                  std::to_string(rows) + " x " + std::to_string(cols) + " cells at row " +
                                  std::to_string(row0) + ", column " + std::to_string(col0));
        }
        offsets[i] = row * row_step + col * col_step;
    }
    return offsets;
}

// Runs f(first, last) over [0, n) in `threads` parts, each on a thread of its own (the first on
// the calling one); the first exception raised is raised again once all have finished.
template <typename F>
void in_parts(std::size_t n, std::size_t threads, F f) {
    // There are never more parts than items, and at least one: for zero threads or zero items, f
    // still runs on the calling thread, with (0, 0) when n is 0.
    threads = std::max<std::size_t>(1, std::min(threads, n));
    std::vector<std::exception_ptr> failures(threads);
    auto part = [&](std::size_t t) {
        try {
            // Each part ends where the next begins, so the range is covered without gap or
            // overlap: 10 items in 4 parts split at 0, 2, 5, 7 and 10.
            f(n * t / threads, n * (t + 1) / threads);
        } catch (...) {
            // An exception that leaves a thread's function would terminate the process. Each part
            // writes only its own slot, so no lock is needed.
            failures[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(part, t);
    part(0);
    // The parts refer to f and failures in this frame, so all must be joined before anything is
    // rethrown.
    for (std::thread& thread : pool) thread.join();
    // Scanned in part order: when several parts fail, the lowest-numbered one's exception is
    // raised and the others are dropped.
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// T must be the element type of `values`, whose buffer is read through a T pointer. The cells,
// fractions and weights are parallel arrays sharing one index, which is why their sizes are
// compared before any use.
template <typename T>
py::dict sweep(const py::array& values, const py::object& mask, const py::object& nodata, const ids_array& ids,
               const fraction_array& coverage, const py::object& weights, const ids_array& bounds,
               std::int64_t grid_cols, std::int64_t row0, std::int64_t col0, const std::vector<StepStat>& stats,
               const std::vector<std::string>& names, std::size_t threads) {
    std::ptrdiff_t strides[3];
    if (!element_strides(values, sizeof(T), strides)) {
        throw py::value_error("sweep_steps: the values' strides are not whole cells");
    }
    const auto steps = static_cast<std::size_t>(values.shape(0));
    const auto rows = static_cast<std::int64_t>(values.shape(1));
    const auto cols = static_cast<std::int64_t>(values.shape(2));
    const std::size_t n = static_cast<std::size_t>(ids.size());
    if (static_cast<std::size_t>(coverage.size()) != n) {
        throw py::value_error("sweep_steps: as many coverage fractions as cells are needed");
    }
    weight_array weight_values;
    if (!weights.is_none()) {
        weight_values = weight_array::ensure(weights);
        if (!weight_values) throw py::error_already_set();
        if (static_cast<std::size_t>(weight_values.size()) != n) {
            throw py::value_error("sweep_steps: as many weights as cells are needed");
        }
    }
    const std::int64_t* b = bounds.data();
    // One more bound than there are features; an empty or single-entry array means no features and
    // gives results with zero rows.
    const std::size_t features = bounds.size() > 0 ? static_cast<std::size_t>(bounds.size()) - 1 : 0;
    for (std::size_t f = 0; f < features; ++f) {
        // Checking neighbouring pairs keeps each feature's slice within the n cells. Equal bounds
        // are allowed: {0, 3, 3, 7} over 7 cells makes features of 3, 0 and 4 cells.
        if (b[f] < 0 || b[f] > b[f + 1] || static_cast<std::size_t>(b[f + 1]) > n) {
            throw py::value_error("sweep_steps: feature bounds must rise from 0 to at most the number of cells");
        }
    }
    // Must precede plane_offsets, which divides by grid_cols.
    if (grid_cols <= 0) throw py::value_error("sweep_steps: the grid needs columns");

    StepPlanes<T> planes;
    planes.values = static_cast<const T*>(values.data());
    planes.step = strides[0];
    if (!nodata.is_none()) {
        planes.has_nodata = true;
        planes.nodata = nodata_of<T>(nodata, "sweep_steps");
    }
    // Offsets are relative to a step's first cell, so one set serves all steps, with planes.step
    // leading from one plane to the next. Every id is checked here, including those that no
    // feature's bounds cover.
    const std::vector<std::int64_t> offsets =
        plane_offsets(ids.data(), n, grid_cols, row0, col0, rows, cols, strides[1], strides[2]);
    // The mask as validity (1 = a value), dense: NumPy masks are true where there is none.
    py::array_t<std::int8_t> valid;
    // Declared outside the block below, like `valid`, because planes.mask and the StepCells point
    // into their buffers until the sweep ends.
    std::vector<std::int64_t> mask_offsets;
    if (!mask.is_none()) {
        using bool_array = py::array_t<bool, py::array::c_style | py::array::forcecast>;
        const bool_array masked = bool_array::ensure(mask);
        if (!masked) throw py::error_already_set();
        if (masked.ndim() != 3 || masked.shape(0) != values.shape(0) || masked.shape(1) != values.shape(1) ||
            masked.shape(2) != values.shape(2)) {
            throw py::value_error("sweep_steps: the mask must have the values' shape");
        }
        valid = py::array_t<std::int8_t>({masked.shape(0), masked.shape(1), masked.shape(2)});
        const bool* from = masked.data();
        std::int8_t* to = valid.mutable_data();
        for (py::ssize_t i = 0; i < masked.size(); ++i) to[i] = from[i] ? 0 : 1;
        planes.mask = valid.data();
        planes.mask_step = static_cast<std::ptrdiff_t>(rows * cols);
        // The dense copy has its own layout, so the values' offsets do not fit it. In a window of
        // 3 x 4 cells, cell (2, 1) is at 9 in the mask, but at 21 in values sliced from an array
        // 10 columns wide.
        mask_offsets = plane_offsets(ids.data(), n, grid_cols, row0, col0, rows, cols, cols, 1);
    }
    // w * c as the accumulator forms it: the weight as a double times the fraction widened.
    std::vector<double> weighted;
    if (weight_values) {
        weighted.resize(n);
        for (std::size_t i = 0; i < n; ++i) weighted[i] = weight_values.data()[i] * coverage.data()[i];
    }

    // Laid out by feature, then step: with 5 steps, feature 2 owns entries 10 to 14.
    std::vector<StepTotals> totals(features * steps);
    {
        // No Python object may be created or changed in this scope; the threads work on raw
        // buffers that stay alive through the arguments and locals above. The closing brace takes
        // the lock back before the results are built.
        py::gil_scoped_release release;
        // Parts hold disjoint features, so each thread writes its own stretch of totals and needs
        // no lock.
        in_parts(features, threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t f = first; f < last; ++f) {
                const auto begin = static_cast<std::size_t>(b[f]);
                StepCells cells;
                cells.offsets = offsets.data() + begin;
                cells.mask_offsets = mask_offsets.empty() ? nullptr : mask_offsets.data() + begin;
                cells.coverage = coverage.data() + begin;
                cells.weighted = weighted.empty() ? nullptr : weighted.data() + begin;
                cells.count = static_cast<std::size_t>(b[f + 1]) - begin;
                sweep_steps(planes, steps, cells, totals.data() + f * steps);
            }
        });
    }

    py::dict out;
    // All statistics are read from the same totals, so asking for more of them adds no sweep. A
    // name given twice fills the same key again.
    for (std::size_t k = 0; k < stats.size(); ++k) {
        py::array_t<float> result({static_cast<py::ssize_t>(features), static_cast<py::ssize_t>(steps)});
        float* r = result.mutable_data();
        // The result array is row-major by (feature, step) like totals, so one flat index serves
        // both.
        for (std::size_t i = 0; i < totals.size(); ++i) r[i] = step_result(stats[k], totals[i]);
        out[py::str(names[k])] = result;
    }
    return out;
}

}  // namespace

void bind_step_sweep(py::module_& m) {
    m.def(
        "sweep_steps",
        [](const py::array& values, const ids_array& cells, const fraction_array& coverage, const ids_array& bounds,
           std::int64_t grid_cols, std::int64_t row0, std::int64_t col0, const std::vector<std::string>& stats,
           const py::object& weights, const py::object& nodata, const py::object& mask, std::size_t threads) {
            // Axes 0 to 2 are read from here on, so the rank is settled first.
            if (values.ndim() != 3) throw py::value_error("sweep_steps: the values are (step, row, column)");
            std::vector<StepStat> chosen;
            // Resolved before the values are touched, so an unknown name fails before any work;
            // `chosen` and `stats` stay parallel, and sweep pairs them by index.
            for (const std::string& name : stats) chosen.push_back(stat_of(name));
            py::dict out;
            // The tag carries the C++ type matching the array's dtype, which selects the sweep
            // instantiation; false means no type matched, and becomes a TypeError.
            const bool typed = with_numpy_value_type(values, [&](auto tag) {
                using T = typename decltype(tag)::type;
                out = sweep<T>(values, mask, nodata, cells, coverage, weights, bounds, grid_cols, row0, col0, chosen,
                               stats, threads);
            });
            if (!typed) {
                throw py::type_error("sweep_steps: cells of type " + std::string(py::str(values.dtype())) +
                                     " are not one of the engine's value types");
            }
            return out;
        },
        py::arg("values"), py::arg("cells"), py::arg("coverage"), py::arg("bounds"), py::arg("grid_cols"),
        py::arg("row0"), py::arg("col0"), py::arg("stats"), py::arg("weights") = py::none(),
        py::arg("nodata") = py::none(), py::arg("mask") = py::none(), py::arg("threads") = 1,
        "The statistics `stats` (count, sum, mean, weighted_sum, weighted_mean) of every feature at every step of "
        "`values` (step, row, column), read in place: {stat: float32 array (feature, step)}. Feature f's cells are "
        "cells[bounds[f]:bounds[f + 1]], numbered row x grid_cols + column in the raster's grid, with their "
        "covered fractions and weights (None: unweighted), in the order the engine's accumulator met them; the "
        "window's first cell is (row0, col0). Each result equals the engine's for that step alone, bit for bit. "
        "Computed on `threads` threads without the interpreter lock.");
}

}  // namespace zonix
