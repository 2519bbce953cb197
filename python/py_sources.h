#pragma once

#include <cstddef>
#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "zonix/geometry/box.h"
#include "zonix/processing/feature_source.h"
#include "zonix/geometry/grid.h"
#include "zonix/raster/raster_source.h"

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
    // exactly (ny, nx) elements (ValueError otherwise, before any cell is read).
    RasterVariant read_box(const Box& box) override;

    virtual pybind11::array read_window(int x0, int y0, int nx, int ny) const = 0;
    virtual pybind11::tuple extent() const = 0;
    virtual pybind11::object res() const = 0;
    virtual pybind11::object nodata_value() const = 0;
    virtual pybind11::object srs_wkt() const { return pybind11::none(); }

private:
    mutable std::unique_ptr<Grid<bounded_extent>> cached_grid_;
};

// Forwards to the methods of a Python subclass of RasterSource.
class PyRasterSource : public PyRasterSourceBase {
public:
    pybind11::array read_window(int x0, int y0, int nx, int ny) const override;
    pybind11::tuple extent() const override;
    pybind11::object res() const override;
    pybind11::object nodata_value() const override;
    pybind11::object srs_wkt() const override;
};

}  // namespace zonix
