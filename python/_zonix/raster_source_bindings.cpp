#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "zonix/processing/worker_pool.h"
#include "zonix/raster/block_store.h"

#include "bindings.h"
#include "numpy_raster.h"
#include "py_sources.h"
#include "trampoline.h"

namespace py = pybind11;

namespace zonix {

namespace {

template <typename T>
RasterVariant wrap(py::handle array, py::handle nodata, const Grid<bounded_extent>& grid, const char* what,
                   const std::string& raster) {
    return RasterVariant(std::in_place_type<std::unique_ptr<AbstractRaster<T>>>,
                         make_numpy_raster<T>(array, nodata, grid, what, raster));
}

// Item i of a raster's extent or resolution as a double. Anything that is not a real number
// raises TypeError naming the raster, the item and the value.
double grid_number(const RasterSource& source, py::handle item, const char* what, std::size_t i) {
    const double v = PyFloat_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(raster_label(source.name()) + ": " + what + "[" + std::to_string(i) +
                             "] must be a number, not " + python_type_name(item) + " " + std::string(py::repr(item)));
    }
    return v;
}

// Window coordinates travel to Python as 32-bit ints.
int window_int(std::size_t v) {
    if (v > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::range_error("Raster window of " + std::to_string(v) + " cells along one side is too large to read.");
    }
    return static_cast<int>(v);
}

// The NumPy name of value type `index`: float32, float64, int8, ..., as in _zonix.value_types.
std::string value_type_name(std::size_t index) {
    return with_value_type(index, [](auto tag) {
        return py::str(py::dtype::of<typename decltype(tag)::type>().attr("name")).cast<std::string>();
    });
}

// A raster of value type `index` without cells, on `grid`, with `nodata` (None or a number).
RasterVariant empty_raster(std::size_t index, py::handle nodata, const Grid<bounded_extent>& grid,
                           const std::string& label) {
    return with_value_type(index, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const py::array_t<T> none(std::vector<py::ssize_t>{0, 0});
        return wrap<T>(none, nodata, grid, "a window without cells", label);
    });
}

}  // namespace

const std::optional<std::size_t>& PyRasterSourceBase::declared() const {
    if (!declared_) {
        std::optional<std::size_t> found;
        WorkerPool::run_on_caller([&] { found = declared_value_type(); });
        declared_.emplace(found);
    }
    return *declared_;
}

std::size_t PyRasterSourceBase::value_type() {
    if (held_) return held_->index();
    if (blocks_) return block_sample_->index();
    if (const std::optional<std::size_t>& declared_type = declared()) return *declared_type;
    return RasterSource::value_type();
}

const Grid<bounded_extent>& PyRasterSourceBase::grid() const {
    if (cached_grid_) return *cached_grid_;
    py::gil_scoped_acquire gil;
    const py::tuple ext = extent();
    if (py::len(ext) != 4) throw std::runtime_error("Expected 4 elements in extent");
    const py::sequence res_seq(res());
    if (py::len(res_seq) != 2) throw std::runtime_error("Expected 2 elements in resolution");
    double e[4];
    for (std::size_t i = 0; i < 4; ++i) e[i] = grid_number(*this, ext[i], "extent", i);
    const double dx = grid_number(*this, res_seq[0], "res", 0);
    const double dy = grid_number(*this, res_seq[1], "res", 1);
    cached_grid_ = std::make_unique<Grid<bounded_extent>>(raster_grid(Box{e[0], e[1], e[2], e[3]}, dx, dy, name()));
    return *cached_grid_;
}

RasterVariant PyRasterSourceBase::read_box(const Box& box) {
    const Grid<bounded_extent>& g = grid();
    const Grid<bounded_extent> c = g.crop(box);
    if (held_) {
        const std::size_t row0 = c.rows() > 0 ? g.row_offset(c) : 0;
        const std::size_t col0 = c.cols() > 0 ? g.col_offset(c) : 0;
        return std::visit(
            [&](const auto& whole) {
                using T = typename shared_raster_value<std::decay_t<decltype(whole)>>::type;
                return RasterVariant(std::in_place_type<RasterPtr<T>>,
                                     std::make_unique<WindowRaster<T>>(whole, c, row0, col0));
            },
            *held_);
    }
    if (blocks_) {
        const std::size_t row0 = c.rows() > 0 ? g.row_offset(c) : 0;
        const std::size_t col0 = c.cols() > 0 ? g.col_offset(c) : 0;
        std::optional<RasterVariant> read = std::visit(
            [&](const auto& sample) -> std::optional<RasterVariant> {
                using T = typename shared_raster_value<std::decay_t<decltype(sample)>>::type;
                const std::optional<T> nodata = sample->has_nodata() ? std::optional<T>(sample->nodata()) : std::nullopt;
                auto window = window_from_blocks<T>(*blocks_, block_layout_, c, row0, col0, nodata);
                if (!window) return std::nullopt;
                return RasterVariant(std::in_place_type<RasterPtr<T>>, std::move(window));
            },
            *block_sample_);
        if (read) return std::move(*read);
    }
    const int x0 = window_int(g.col_offset(c));
    const int y0 = window_int(g.row_offset(c));
    const int nx = window_int(c.cols());
    const int ny = window_int(c.rows());

    RasterVariant raster;
    // On the thread that called the processor: Python, and what it calls, sees its own state
    // there (rasterio's environment is per thread), and one dataset is never read by two of the
    // processor's threads at once (reads may release the interpreter lock while they wait).
    WorkerPool::run_on_caller([&] {
        py::gil_scoped_acquire gil;
        const std::optional<std::size_t>& declared_type = declared();
        if (declared_type && (nx == 0 || ny == 0)) {
            raster = empty_raster(*declared_type, nodata_value(), c, raster_label(name()));
            return;
        }
        const py::array result = read_window(x0, y0, nx, ny);
        const py::object nodata = nodata_value();
        const std::string what = "the array returned by read_window(" + std::to_string(x0) + ", " +
                                 std::to_string(y0) + ", " + std::to_string(nx) + ", " + std::to_string(ny) + ")";

        // Equivalence, not identity, of dtypes: a byte-swapped array falls through to double.
        const std::string label = raster_label(name());
        const bool typed = with_numpy_value_type(result, [&](auto tag) {
            raster = wrap<typename decltype(tag)::type>(result, nodata, c, what.c_str(), label);
        });
        if (!typed) raster = wrap<double>(result, nodata, c, what.c_str(), label);
    });
    return raster;
}

void PyRasterSourceBase::hold_cells(py::handle cells, py::handle nodata) {
    if (cells.is_none()) {
        held_.reset();
        return;
    }
    const Grid<bounded_extent>& g = grid();
    const std::string label = raster_label(name());
    const char* what = "the cells given to hold_cells";
    const auto hold = [&](auto tag) {
        using T = typename decltype(tag)::type;
        SharedRaster<T> whole(make_numpy_raster<T>(cells, nodata, g, what, label));
        if (whole->contiguous_cells() == nullptr || (whole->mask() && !whole->mask()->contiguous_cells())) {
            throw py::value_error(label + ": " + what + " are not aligned in memory for their type; pass a copy");
        }
        held_.emplace(std::in_place_type<SharedRaster<T>>, std::move(whole));
    };
    if (!with_numpy_value_type(cells, hold)) hold(type_tag<double>{});
}

void PyRasterSourceBase::read_blocks(std::shared_ptr<BlockStore> store, std::uint64_t raster, std::size_t block_rows,
                                     std::size_t block_cols, py::handle dtype, py::handle nodata) {
    if (!store) {
        blocks_.reset();
        block_sample_.reset();
        return;
    }
    if (block_rows == 0 || block_cols == 0) throw py::value_error("blocks need at least one row and one column");
    const Grid<bounded_extent>& g = grid();
    const py::array sample = py::module_::import("numpy").attr("empty")(py::make_tuple(0, 0), dtype);
    const Grid<bounded_extent> none = Grid<bounded_extent>::make_empty();
    const std::string label = raster_label(name());
    const auto keep = [&](auto tag) {
        using T = typename decltype(tag)::type;
        block_sample_.emplace(std::in_place_type<SharedRaster<T>>,
                              make_numpy_raster<T>(sample, nodata, none, "the blocks' sample", label));
    };
    if (!with_numpy_value_type(sample, keep)) keep(type_tag<double>{});
    blocks_ = std::move(store);
    block_layout_ = BlockLayoutOf{raster, g.rows(), g.cols(), block_rows, block_cols};
}

namespace {

// A read-only NumPy view of the cells of `raster`, which the view keeps alive.
template <typename T>
py::array view_of(const SharedRaster<T>& raster, const T* cells, std::size_t pitch) {
    auto* held = new SharedRaster<T>(raster);
    const py::capsule owner(held, [](void* p) { delete static_cast<SharedRaster<T>*>(p); });
    py::array view(py::dtype::of<T>(), {raster->rows(), raster->cols()}, {pitch * sizeof(T), sizeof(T)}, cells,
                   owner);
    view.attr("setflags")(py::arg("write") = false);
    return view;
}

// (cells, validity) of a block as NumPy views; validity (1 where the cell holds data) is None
// for a raster without a mask.
py::tuple block_views(const Block& block) {
    return std::visit(
        [](const auto& raster) {
            using T = typename shared_raster_value<std::decay_t<decltype(raster)>>::type;
            py::object valid = py::none();
            if (const AbstractRaster<std::int8_t>* mask = raster->mask()) {
                const SharedRaster<std::int8_t> shared(raster, mask);
                valid = view_of<std::int8_t>(shared, mask->contiguous_cells(), mask->contiguous_pitch());
            }
            return py::make_tuple(view_of<T>(raster, raster->contiguous_cells(), raster->contiguous_pitch()), valid);
        },
        block);
}

// The owner of the cells of a block made by new_block: the capsule a NumPy view of them is based on.
constexpr const char* new_block_owner = "zonix.new_block";

template <typename T>
void release_new_block(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Raster<T>>*>(PyCapsule_GetPointer(capsule, new_block_owner));
}

// A block of `rows` x `cols` cells of `dtype` (one of the engine's value types), zero, as a writable
// NumPy array: a decoder reads into it and put() keeps its cells without copying them.
py::array new_block(std::size_t rows, std::size_t cols, py::handle dtype) {
    const py::array sample = py::module_::import("numpy").attr("empty")(py::make_tuple(0, 0), dtype);
    std::optional<py::array> made;
    const auto make = [&](auto tag) {
        using T = typename decltype(tag)::type;
        const Grid<bounded_extent> grid(Box{0, 0, static_cast<double>(cols), static_cast<double>(rows)}, 1, 1);
        std::shared_ptr<Raster<T>> raster;
        {
            // Zeroing touches every page of the block, which other threads' decoding need not wait for.
            const py::gil_scoped_release released;
            raster = std::make_shared<Raster<T>>(grid);
        }
        // The raster owns these cells, which are not const; they are written only before put().
        T* cells = const_cast<T*>(raster->contiguous_cells());
        auto* held = new std::shared_ptr<Raster<T>>(std::move(raster));
        const py::capsule owner(held, new_block_owner, &release_new_block<T>);
        const auto r = static_cast<py::ssize_t>(rows), c = static_cast<py::ssize_t>(cols);
        const auto size = static_cast<py::ssize_t>(sizeof(T));
        made.emplace(py::dtype::of<T>(), std::vector<py::ssize_t>{r, c}, std::vector<py::ssize_t>{c * size, size},
                     cells, owner);
    };
    if (!with_numpy_value_type(sample, make)) throw py::value_error("new_block: not a cell type of the engine");
    return std::move(*made);
}

// The raster behind `cells` when they are the whole of a block made by new_block, or null.
template <typename T>
std::shared_ptr<Raster<T>> made_block(const py::array_t<T>& cells) {
    const py::handle base = cells.base();
    if (!base || !PyCapsule_IsValid(base.ptr(), new_block_owner)) return nullptr;
    const auto& raster =
        *static_cast<std::shared_ptr<Raster<T>>*>(PyCapsule_GetPointer(base.ptr(), new_block_owner));
    // A slice of the block shares its owner; only the block itself is taken over, and only once:
    // taking it over makes it read-only, and a kept block gains no mask while others read it.
    if (!cells.writeable() || cells.ndim() != 2 || cells.data() != raster->contiguous_cells() ||
        static_cast<std::size_t>(cells.shape(0)) != raster->rows() ||
        static_cast<std::size_t>(cells.shape(1)) != raster->cols() ||
        !(cells.flags() & py::array::c_style)) {
        return nullptr;
    }
    return raster;
}

// A block of `data` (two-dimensional; the element type chosen as read_window's is) and `invalid`
// (None, or true where a cell holds no data), with its size in bytes: the cells of a block made by
// new_block as they are (the array is made read-only), anything else copied.
std::pair<Block, std::size_t> block_of(py::handle data, py::handle invalid) {
    std::optional<Block> block;
    std::size_t bytes = 0;
    const auto copy = [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (py::isinstance<py::array_t<T>>(data)) {
            if (std::shared_ptr<Raster<T>> raster = made_block<T>(py::reinterpret_borrow<py::array_t<T>>(data))) {
                const std::size_t rows = raster->rows(), cols = raster->cols();
                bytes = rows * cols * sizeof(T);
                if (!invalid.is_none()) {
                    raster->set_mask(validity_from_mask(invalid, raster->grid(), "the invalid cells of a block"));
                    bytes += rows * cols;
                }
                data.attr("setflags")(py::arg("write") = false);
                block.emplace(std::in_place_type<SharedRaster<T>>, std::move(raster));
                return;
            }
        }
        const auto cells = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(data);
        if (!cells) throw py::error_already_set();
        const auto view = cells.template unchecked<2>();
        const Grid<bounded_extent> grid(Box{0, 0, static_cast<double>(view.shape(1)), static_cast<double>(view.shape(0))},
                                        1, 1);
        Matrix<T> m(0, 0);
        {
            // The prefetcher's threads copy their blocks at once, and the engine's threads read on
            // meanwhile; the array stays referenced while it is copied.
            const py::gil_scoped_release released;
            m = Matrix<T>(grid.rows(), grid.cols());
            if (m.data() != nullptr) std::copy(cells.data(), cells.data() + grid.rows() * grid.cols(), m.data());
        }
        auto raster = std::make_shared<Raster<T>>(grid, std::move(m));
        bytes = grid.rows() * grid.cols() * sizeof(T);
        if (!invalid.is_none()) {
            raster->set_mask(validity_from_mask(invalid, grid, "the invalid cells of a block"));
            bytes += grid.rows() * grid.cols();
        }
        block.emplace(std::in_place_type<SharedRaster<T>>, std::move(raster));
    };
    if (!with_numpy_value_type(data, copy)) copy(type_tag<double>{});
    return {std::move(*block), bytes};
}

// Cuts `data` (rows x columns of a row of blocks, C-ordered) into blocks of `block_cols` columns
// (the last may be narrower) and keeps those of columns col0, col0 + 1, ... that `store` does not
// hold, with validity where `valid` (None, or uint8 of data's shape, nonzero where a cell holds data)
// says so, as put() keeps each block with the invalid cells read_masks gives. The interpreter lock is
// released once for all of it: a prefetching thread that took it back block by block waited for it
// each time while the calling thread ran Python.
template <typename T>
void put_run_of(BlockStore& store, std::uint64_t raster, std::size_t row, std::size_t col0, std::size_t block_cols,
                const py::array_t<T>& data, py::handle valid) {
    if (data.ndim() != 2 || !(data.flags() & py::array::c_style)) {
        throw py::value_error("put_run: the cells must be a C-ordered two-dimensional array");
    }
    if (block_cols == 0) throw py::value_error("put_run: blocks have at least one column");
    const std::size_t rows = static_cast<std::size_t>(data.shape(0)), width = static_cast<std::size_t>(data.shape(1));
    std::optional<py::array_t<std::uint8_t>> mask;
    if (!valid.is_none()) {
        mask = py::array_t<std::uint8_t>::ensure(valid);
        if (!*mask) throw py::error_already_set();
        if (mask->ndim() != 2 || !(mask->flags() & py::array::c_style) ||
            static_cast<std::size_t>(mask->shape(0)) != rows || static_cast<std::size_t>(mask->shape(1)) != width) {
            throw py::value_error("put_run: the validity must be a C-ordered uint8 array of the cells' shape");
        }
    }
    const T* cells = data.data();
    const std::uint8_t* flags = mask ? mask->data() : nullptr;
    const py::gil_scoped_release released;
    for (std::size_t c0 = 0, col = col0; c0 < width; c0 += block_cols, ++col) {
        const BlockStore::Key key{raster, row, col};
        if (store.holds(key)) continue;
        const std::size_t cols = std::min(block_cols, width - c0);
        const Grid<bounded_extent> grid(Box{0, 0, static_cast<double>(cols), static_cast<double>(rows)}, 1, 1);
        Matrix<T> m(rows, cols);
        for (std::size_t i = 0; i < rows; ++i) std::copy_n(cells + i * width + c0, cols, m.data() + i * cols);
        auto block = std::make_shared<Raster<T>>(grid, std::move(m));
        std::size_t bytes = rows * cols * sizeof(T);
        if (flags) {
            Matrix<std::int8_t> v(rows, cols);
            for (std::size_t i = 0; i < rows; ++i) {
                const std::uint8_t* from = flags + i * width + c0;
                std::int8_t* to = v.data() + i * cols;
                for (std::size_t j = 0; j < cols; ++j) to[j] = from[j] != 0 ? 1 : 0;
            }
            block->set_mask(std::make_unique<Raster<std::int8_t>>(grid, std::move(v)));
            bytes += rows * cols;
        }
        store.put(key, Block(std::in_place_type<SharedRaster<T>>, std::move(block)), bytes);
    }
}

}  // namespace

py::array PyRasterSource::read_window(int x0, int y0, int nx, int ny) const {
    py::gil_scoped_acquire gil;
    const py::object result = call_python(this, "PyRasterSource", "read_window", x0, y0, nx, ny);
    // Arrays and their subclasses (masked arrays) pass unchanged; anything else as numpy.asarray.
    py::array array(result);
    // Only numbers can be cells: NumPy would make an object or text array of anything else,
    // which no cell type can be read from.
    const char kind = array.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        const std::string dtype = py::str(array.dtype());
        const std::string given =
            result.is_none()                    ? std::string("None")
            : py::isinstance<py::array>(result) ? "an array of dtype " + dtype
                                                : "an object of type " + python_type_name(result) +
                                                      " that NumPy reads as dtype " + dtype;
        throw py::type_error(raster_label(name()) + ": read_window(" + std::to_string(x0) + ", " + std::to_string(y0) +
                             ", " + std::to_string(nx) + ", " + std::to_string(ny) + ") returned " + given +
                             "; cells must be bool, integer or floating-point numbers");
    }
    return array;
}

std::optional<std::size_t> PyRasterSource::declared_value_type() const {
    py::gil_scoped_acquire gil;
    const std::optional<py::object> answer = call_python_if_defined(this, "value_type");
    if (!answer) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < ValueTypes::size; ++i) names.push_back(value_type_name(i));
    std::optional<std::size_t> index;
    if (py::isinstance<py::str>(*answer)) {
        const std::string given = answer->cast<std::string>();
        for (std::size_t i = 0; i < names.size() && !index; ++i) {
            if (names[i] == given) index = i;
        }
    }
    if (!index) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        throw py::type_error(raster_label(name()) + ": value_type() returned " + std::string(py::repr(*answer)) +
                             "; it names the cell type of the windows read_window returns, one of " + list);
    }
    return index;
}

py::tuple PyRasterSource::extent() const {
    py::gil_scoped_acquire gil;
    return py::tuple(call_python(this, "PyRasterSource", "extent"));
}

py::object PyRasterSource::res() const {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyRasterSource", "res");
}

py::object PyRasterSource::nodata_value() const {
    py::gil_scoped_acquire gil;
    return call_python(this, "PyRasterSource", "nodata_value");
}

py::object PyRasterSource::srs_wkt() const {
    py::gil_scoped_acquire gil;
    std::optional<py::object> wkt = call_python_if_defined(this, "srs_wkt");
    // None stays "no spatial reference" rather than becoming the text None.
    if (!wkt || wkt->is_none()) return py::none();
    return py::str(*wkt);
}

void bind_raster_sources(py::module_& m) {
    // The NumPy dtype names of the cell types the engine reads as they are, in its own order.
    py::list value_types;
    for_each_type<ValueTypes>(
        [&](auto tag) { value_types.append(py::dtype::of<typename decltype(tag)::type>().attr("name")); });
    m.attr("value_types") = py::tuple(value_types);

    m.def(
        "grids_compatible",
        [](const std::array<double, 4>& extent_a, const std::array<double, 2>& res_a,
           const std::array<double, 4>& extent_b, const std::array<double, 2>& res_b) {
            const auto grid = [](const std::array<double, 4>& e, const std::array<double, 2>& r) {
                return Grid<bounded_extent>(Box{e[0], e[1], e[2], e[3]}, r[0], r[1]);
            };
            return grids_compatible(grid(extent_a, res_a), grid(extent_b, res_b), grid_tolerance);
        },
        py::arg("extent_a"), py::arg("res_a"), py::arg("extent_b"), py::arg("res_b"),
        "Whether the engine merges the two grids (extent (xmin, ymin, xmax, ymax), res (dx, dy)).");

    py::class_<BlockStore, std::shared_ptr<BlockStore>>(
        m, "BlockStore", "Decoded raster blocks, within a budget of bytes, least recently used out first.")
        .def(py::init<std::size_t>(), py::arg("budget"), "An empty store of at most `budget` bytes.")
        .def_property_readonly("budget", &BlockStore::budget, "The most bytes kept.")
        .def_property_readonly("used", &BlockStore::used, "The bytes kept now.")
        .def_property_readonly("unread", &BlockStore::unread,
                               "The bytes of the blocks kept that no read has asked for yet.")
        // The blocks hold no Python object: freeing them needs no interpreter lock.
        .def("clear", &BlockStore::clear, py::call_guard<py::gil_scoped_release>(), "Drop every block.")
        .def(
            "holds",
            [](const BlockStore& store, std::uint64_t raster, std::size_t row, std::size_t col) {
                return store.holds(BlockStore::Key{raster, row, col});
            },
            py::arg("raster"), py::arg("row"), py::arg("col"), "Whether the block is kept; changes nothing.")
        .def(
            "expect",
            [](BlockStore& store, std::uint64_t raster, std::size_t row, std::size_t col) {
                store.expect(BlockStore::Key{raster, row, col});
            },
            py::arg("raster"), py::arg("row"), py::arg("col"),
            "Announce that the block is being read ahead: the engine's reads of it wait for it a while.")
        .def("give_up", &BlockStore::give_up, "No block is expected any longer.")
        .def(
            "get",
            [](BlockStore& store, std::uint64_t raster, std::size_t row, std::size_t col) -> py::object {
                std::optional<Block> block = store.get(BlockStore::Key{raster, row, col});
                if (!block) return py::none();
                return block_views(*block);
            },
            py::arg("raster"), py::arg("row"), py::arg("col"),
            "(cells, validity) of the block, read-only views (validity: 1 where a cell holds data, or None), or "
            "None when it is not kept.")
        .def(
            "new_block",
            [](const BlockStore&, std::size_t rows, std::size_t cols, py::handle dtype) {
                return new_block(rows, cols, dtype);
            },
            py::arg("rows"), py::arg("cols"), py::arg("dtype"),
            "A writable array of rows x cols zero cells of `dtype` to decode a block into; put() keeps it without a "
            "copy and makes it read-only.")
        .def(
            "put",
            [](BlockStore& store, std::uint64_t raster, std::size_t row, std::size_t col, py::handle data,
               py::handle invalid) {
                auto [block, bytes] = block_of(data, invalid);
                py::tuple views = block_views(block);
                store.put(BlockStore::Key{raster, row, col}, std::move(block), bytes);
                return views;
            },
            py::arg("raster"), py::arg("row"), py::arg("col"), py::arg("data"), py::arg("invalid") = py::none(),
            "Keep the block `data` (invalid: None, or True where a cell holds no data): the array itself when "
            "new_block made it, a copy of anything else; return (cells, validity) views of what is kept, or, when "
            "larger than the budget, of what would be.")
        .def(
            "put_run",
            [](BlockStore& store, std::uint64_t raster, std::size_t row, std::size_t col0, std::size_t block_cols,
               py::handle data, py::handle valid) {
                const auto put = [&](auto tag) {
                    using T = typename decltype(tag)::type;
                    put_run_of<T>(store, raster, row, col0, block_cols, py::reinterpret_borrow<py::array_t<T>>(data),
                                  valid);
                };
                if (!with_numpy_value_type(data, put)) throw py::type_error("put_run: not a cell type of the engine");
            },
            py::arg("raster"), py::arg("row"), py::arg("col0"), py::arg("block_cols"), py::arg("data"),
            py::arg("valid") = py::none(),
            "Keep the blocks of a row of them read at once: `data` cut every `block_cols` columns into blocks "
            "col0, col0 + 1, ... of block row `row`, each with the validity `valid` gives (None, or uint8 nonzero "
            "where a cell holds data, as read_masks returns it); blocks already kept are left as they are.");

    py::class_<RasterSource>(m, "RasterSourceBase", "A raster as the engine reads it, by windows of its grid.")
        .def("name", &RasterSource::name, "The name descriptors use for this raster.")
        .def(
            "value_type", [](RasterSource& source) { return value_type_name(source.value_type()); },
            "The cell type of the windows the engine reads, as a name in value_types. A subclass may define it to "
            "return that name; without it the engine reads a window of no cells to learn the type.")
        .def("set_name", &RasterSource::set_name, py::arg("name"), "Set the name descriptors use for this raster.");
    py::class_<PyRasterSourceBase>(m, "PyRasterSourceBase", "The engine's view of a raster source in Python.");
    py::class_<PyRasterSource, PyRasterSourceBase, RasterSource>(
        m, "RasterSource", "Base of Python rasters: subclasses define extent, res, nodata_value and read_window.")
        .def(py::init<>(), "A raster without a name; call it from the subclass's __init__.")
        .def("extent", &PyRasterSourceBase::extent, "To override: (xmin, ymin, xmax, ymax) of the grid.")
        .def("res", &PyRasterSourceBase::res, "To override: (dx, dy), the cell width and height.")
        .def("srs_wkt", &PyRasterSourceBase::srs_wkt,
             "The spatial reference as WKT, or None (the default when not overridden).")
        .def("nodata_value", &PyRasterSourceBase::nodata_value, "To override: the nodata value, or None.")
        .def("read_window", &PyRasterSourceBase::read_window, py::arg("x0"), py::arg("y0"), py::arg("nx"),
             py::arg("ny"), "To override: the (ny, nx) array of cells from column x0, row y0 (row 0 at the top).")
        .def("hold_cells", &PyRasterSourceBase::hold_cells, py::arg("cells"), py::arg("nodata") = py::none(),
             "Answer every read from `cells`, a 2-D array (or masked array) of the whole grid, read in place without "
             "Python, with `nodata` as its nodata value; None returns to read_window. The array is kept referenced.")
        .def_property_readonly("holds_cells", &PyRasterSourceBase::holds_cells,
                               "Whether reads are answered from held cells.")
        .def("read_blocks", &PyRasterSourceBase::read_blocks, py::arg("store"), py::arg("raster"),
             py::arg("block_rows"), py::arg("block_cols"), py::arg("dtype"), py::arg("nodata") = py::none(),
             "Answer reads from the blocks `store` keeps under number `raster` (block_rows x block_cols cells of "
             "`dtype`, with `nodata`), without Python, when it keeps all a read needs; None: read_window only.");
}

}  // namespace zonix
