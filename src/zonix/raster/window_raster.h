#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"

namespace zonix {

// A raster shared by the readers of its windows, which keep it alive.
template <typename T>
using SharedRaster = std::shared_ptr<const AbstractRaster<T>>;

// The cell type T of a SharedRaster<T>.
template <typename P>
struct shared_raster_value;
template <typename T>
struct shared_raster_value<SharedRaster<T>> {
    using type = T;
};

// The cells of a window of a raster that keeps its cells row-major in memory, read in place: no
// copy, and no call into whatever made the source. Holds the source (and so its cells) for as
// long as the window lives. Takes the source's nodata value and the same window of its mask.
template <typename T>
class WindowRaster final : public AbstractRaster<T> {
public:
    // `window` is the grid of the cells from (row0, col0) of the source, rows x cols of them,
    // all inside it. Throws std::invalid_argument when the source does not expose contiguous
    // cells (or its mask does not), or when the window reaches outside it.
    WindowRaster(SharedRaster<T> source, const Grid<bounded_extent>& window, std::size_t row0, std::size_t col0)
        : AbstractRaster<T>(window), source_(std::move(source)) {
        const T* cells = source_->contiguous_cells();
        if (cells == nullptr) throw std::invalid_argument("A window needs a raster whose cells lie in memory.");
        if (row0 + window.rows() > source_->rows() || col0 + window.cols() > source_->cols()) {
            throw std::invalid_argument("A window must lie inside its raster.");
        }
        pitch_ = source_->contiguous_pitch();
        cells_ = cells + row0 * pitch_ + col0;
        this->set_contiguous_cells(cells_, pitch_);
        if (source_->has_nodata()) this->set_nodata(source_->nodata());
        if (const AbstractRaster<std::int8_t>* mask = source_->mask()) {
            // The mask lives as long as its raster, which the window of it keeps.
            SharedRaster<std::int8_t> shared(source_, mask);
            this->set_mask(std::make_unique<WindowRaster<std::int8_t>>(std::move(shared), window, row0, col0));
        }
    }

    T at(std::size_t row, std::size_t col) const override { return cells_[row * pitch_ + col]; }

private:
    SharedRaster<T> source_;
    const T* cells_ = nullptr;
    std::size_t pitch_ = 0;
};

}  // namespace zonix
