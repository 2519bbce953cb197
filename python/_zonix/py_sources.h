#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "zonix/geometry/box.h"
#include "zonix/processing/feature_source.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/block_store.h"
#include "zonix/raster/raster_source.h"
#include "zonix/raster/value_types.h"
#include "zonix/raster/window_raster.h"

namespace zonix {

// A feature source over a Python iterator of feature objects. The iterator is asked for once,
// on the first next(); the current item is kept referenced so that the core Feature inside it
// stays valid until the following next().
class PyFeatureSourceBase : public FeatureSource {
public:
    // The current item's core feature. Throws std::runtime_error before the first successful
    // next(), and TypeError naming the item's position (counting from 1) and type when it is not
    // a feature object.
    const Feature& feature() const override;

    // Advances the iterator; false once it is exhausted (the current item is then kept).
    // Throws TypeError when __iter__ returns something that is not an iterator, leaving the
    // source unstarted.
    bool next() override;

    // Python's __iter__: an iterator over feature objects.
    virtual pybind11::object iter() = 0;

    // The spatial reference as WKT, or None.
    virtual pybind11::object srs_wkt() { return pybind11::none(); }

    // Number of items left; consumes the source.
    std::size_t count();

private:
    pybind11::object current_;
    pybind11::object iterator_;
    std::size_t position_ = 0;
    bool started_ = false;
};

// Forwards to the methods of a Python subclass of FeatureSource.
class PyFeatureSource : public PyFeatureSourceBase {
public:
    pybind11::object iter() override;
    pybind11::object srs_wkt() override;
};

// A raster source answered by Python: the grid comes from extent() and res(), asked once; every
// read_box() becomes one read_window() and one nodata_value() call, and the returned array is
// wrapped as a NumPyRaster of the element type its dtype selects.
class PyRasterSourceBase : public RasterSource {
public:
    // Built on the first successful call and kept. Throws std::runtime_error("Expected 4 elements
    // in extent") / ("Expected 2 elements in resolution"), TypeError when res() is not a sequence
    // or an item is not a number, and raster_grid's std::invalid_argument (ValueError) for a grid
    // that no raster can have; nothing is cached then.
    const Grid<bounded_extent>& grid() const override;

    // The cells under `box`, cropped to the grid. The array returned by read_window must have
    // exactly (ny, nx) elements (ValueError otherwise, before any cell is read). With held cells
    // (hold_cells), a window of them, without Python. Safe to call from several threads at once:
    // the calls into Python take turns.
    RasterVariant read_box(const Box& box) override;

    // Answers every read from `cells` from now on: a two-dimensional array (or masked array) over
    // the whole grid, of the shape grid() gives, whose cells are read in place, window by window,
    // without calling read_window or nodata_value; `nodata` (None or a number) is the nodata
    // value of every read. The element type is chosen from the dtype as read_window's is; an
    // array that is not row-major in memory is copied once. None as `cells` returns to
    // read_window. Not to be called while a processor reads the source. Raises as reading a
    // window of these cells would (shape, dimensions, nodata).
    void hold_cells(pybind11::handle cells, pybind11::handle nodata);
    bool holds_cells() const { return held_.has_value(); }

    // The type of held cells or of the blocks read, else the type the Python subclass names
    // (declared_value_type, asked once and kept), else the type of the empty sample. With a
    // declared type, a read of no cells asks Python only for nodata_value(), not read_window.
    std::size_t value_type() override;

    // Answers reads from the blocks of this raster that `store` keeps under number `raster` when
    // it keeps all the blocks a read needs, without Python; reads that need a block it lacks go
    // to read_window as before, which is to put the blocks it decodes there. The raster's blocks
    // are `block_rows` x `block_cols` cells of the element type of `dtype` (a NumPy dtype), with
    // `nodata` (None or a number) as the nodata value. A null store returns to read_window for
    // every read. Not to be called while a processor reads the source.
    void read_blocks(std::shared_ptr<BlockStore> store, std::uint64_t raster, std::size_t block_rows,
                     std::size_t block_cols, pybind11::handle dtype, pybind11::handle nodata);

    virtual pybind11::array read_window(int x0, int y0, int nx, int ny) const = 0;
    virtual pybind11::tuple extent() const = 0;
    virtual pybind11::object res() const = 0;
    virtual pybind11::object nodata_value() const = 0;
    virtual pybind11::object srs_wkt() const { return pybind11::none(); }
    // The value type the Python subclass names with value_type(), as an index in ValueTypes, or
    // nullopt when it defines no value_type. Throws TypeError naming the raster for a name that
    // is not one of _zonix.value_types.
    virtual std::optional<std::size_t> declared_value_type() const { return std::nullopt; }

private:
    // Asks declared_value_type once, on the thread that called the processor.
    const std::optional<std::size_t>& declared() const;

    mutable std::optional<std::optional<std::size_t>> declared_;
    mutable std::unique_ptr<Grid<bounded_extent>> cached_grid_;
    std::optional<variant_over_t<SharedRaster>> held_;
    // The store read_blocks names, the raster's layout there, and a raster without cells that
    // carries the element type and the nodata value of the windows.
    std::shared_ptr<BlockStore> blocks_;
    BlockLayoutOf block_layout_{};
    std::optional<variant_over_t<SharedRaster>> block_sample_;
};

// Forwards to the methods of a Python subclass of RasterSource.
class PyRasterSource : public PyRasterSourceBase {
public:
    pybind11::array read_window(int x0, int y0, int nx, int ny) const override;
    pybind11::tuple extent() const override;
    pybind11::object res() const override;
    pybind11::object nodata_value() const override;
    pybind11::object srs_wkt() const override;
    std::optional<std::size_t> declared_value_type() const override;
};

}  // namespace zonix
