#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"
#include "zonix/raster/value_types.h"

namespace zonix {

// Consecutive cells of one row, columns begin to end - 1: cell k (column begin + k) holds
// cells[k] and counts when valid(k). Either the raster's own storage, judged by its nodata value
// and mask, or a row copied out with the validity of each cell in `mask` and no nodata test.
template <typename T>
struct RowSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    const T* cells = nullptr;
    const std::int8_t* mask = nullptr;  // null without a mask; mask[k] == 0 makes cell k invalid
    T nodata{};
    bool has_nodata = false;

    std::size_t size() const { return end - begin; }
    bool valid(std::size_t k) const {
        return AbstractRaster<T>::valid_cell(cells[k], has_nodata, nodata, !mask || mask[k] != 0);
    }
};

// Rows of a raster of any value type as doubles, for weights: one conversion per row keeps the
// weights' type out of the accumulation loop.
class DoubleRows {
public:
    virtual ~DoubleRows() = default;

    // Columns [begin, end) of row `row` into out[0 .. end - begin): each valid cell's value
    // converted to double, NaN for an invalid cell or a column without a cell.
    virtual void read_doubles(std::size_t row, std::size_t begin, std::size_t end, double* out) = 0;
};

// A raster read row by row on `grid`, giving what get_valid() of the raster gives when its grid
// is `grid`, and of a RasterView of it on `grid` otherwise (the same placement, the same errors).
// Rows of a raster with contiguous cells and mask are read in place, stepping by their pitches;
// a source on a coarser grid has each of its rows repeated out to the grid's columns once, and a
// raster behind the virtual interface is copied out by get_valid(), as many cells as are asked
// for. The raster must outlive the reader; not copied, not moved.
template <typename T>
class RowReader final : public DoubleRows {
public:
    // Throws what RasterView's constructor throws when the grids differ.
    RowReader(const AbstractRaster<T>& raster, const Grid<bounded_extent>& grid);

    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // The same for every span of this reader, so a loop over spans can be chosen once.
    bool tests_nodata() const { return mode_ == Mode::in_place && has_nodata_; }
    bool has_mask() const { return mode_ != Mode::in_place || mask_; }

    // Columns [begin, end) of row i clipped to the columns that have a cell (empty for a row
    // without any). The span stays good until the next call.
    RowSpan<T> row(std::size_t i, std::size_t begin, std::size_t end) {
        const std::size_t b = std::min(std::max(begin, lo_), end);
        const std::size_t e = std::max(b, std::min(end, hi_));
        const std::size_t r = source_row(i);
        if (b == e || r >= rows_) return RowSpan<T>{b, b};
        if (mode_ != Mode::in_place) return copied(i, r, b, e);
        // Size arithmetic modulo 2^64: a negative shift lands on the right cell.
        const std::size_t k = b + static_cast<std::size_t>(col_shift_);
        return RowSpan<T>{b, e, cells_ + r * pitch_ + k, mask_ ? mask_ + r * mask_pitch_ + k : nullptr, nodata_,
                          has_nodata_};
    }

    void read_doubles(std::size_t row, std::size_t begin, std::size_t end, double* out) override;

private:
    enum class Mode { in_place, repeated, copied };

    // The source row of row i, rows_ when there is none.
    std::size_t source_row(std::size_t i) const {
        const std::int64_t r = static_cast<std::int64_t>(i) + row_shift_;
        if (r < 0) return rows_;
        // Most sources share the grid's rows: no division per row then.
        return row_factor_ == 1 ? static_cast<std::size_t>(r) : static_cast<std::size_t>(r) / row_factor_;
    }

    RowSpan<T> copied(std::size_t i, std::size_t source_row, std::size_t begin, std::size_t end);

    const AbstractRaster<T>& raster_;
    std::optional<RasterView<T>> view_;  // when the grids differ
    Mode mode_ = Mode::in_place;
    const T* cells_ = nullptr;
    const std::int8_t* mask_ = nullptr;
    std::size_t pitch_ = 0;
    std::size_t mask_pitch_ = 0;
    std::size_t rows_ = 0;
    std::int64_t row_shift_ = 0;
    std::int64_t col_shift_ = 0;
    std::size_t row_factor_ = 1;
    std::size_t col_factor_ = 1;
    // The columns of the grid over the raster's columns.
    std::size_t lo_ = 0;
    std::size_t hi_ = 0;
    T nodata_;
    bool has_nodata_;
    // Copied and repeated rows: values and validity by column of the grid.
    std::vector<T> row_cells_;
    std::vector<std::int8_t> row_valid_;
    std::size_t repeated_row_ = static_cast<std::size_t>(-1);
};

// Instantiated in row_reader.cpp, once per value type.
static_assert(ValueTypes::size == 7, "one instantiation per value type");
extern template class RowReader<type_at_t<0>>;
extern template class RowReader<type_at_t<1>>;
extern template class RowReader<type_at_t<2>>;
extern template class RowReader<type_at_t<3>>;
extern template class RowReader<type_at_t<4>>;
extern template class RowReader<type_at_t<5>>;
extern template class RowReader<type_at_t<6>>;

}  // namespace zonix
