/*
 * Serves the rows of a raster on a given grid, as typed spans or as doubles. The constructor fixes
 * the placement, the covered columns [lo_, hi_) and one mode for the reader's life. row() clips
 * each request and then either points into the raster's storage or has copied() fill the reader's
 * buffers; read_doubles converts that span and pads it with NaN.
 */
#include "zonix/raster/row_reader.h"

#include <limits>

namespace zonix {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// With Mask false the mask is never dereferenced, as it may be null then.
template <bool Nodata, bool Mask, typename T>
void convert(const RowSpan<T>& span, double* out) {
    for (std::size_t k = 0; k < span.size(); ++k) {
        const bool valid = AbstractRaster<T>::valid_cell(span.cells[k], Nodata, span.nodata, !Mask || span.mask[k] != 0);
        // Validity is judged on the exact T; only the conversion may round, for 64-bit integers
        // beyond 2^53.
        out[k] = valid ? static_cast<double>(span.cells[k]) : NaN;
    }
}

}  // namespace

template <typename T>
RowReader<T>::RowReader(const AbstractRaster<T>& raster, const Grid<bounded_extent>& grid)
    : raster_(raster), rows_(raster.rows()), nodata_(raster.nodata()), has_nodata_(raster.has_nodata()) {
    if (raster.grid() != grid) {
        view_.emplace(raster, grid);
        row_shift_ = view_->row_shift();
        col_shift_ = view_->col_shift();
        row_factor_ = view_->row_factor();
        col_factor_ = view_->col_factor();
    }
    // Grid column j has a cell when j + col_shift_ lies in [0, span). With 4 source columns,
    // factor 3, shift 5 and 10 grid columns, span is 12 and the range is [0, 7).
    const std::int64_t span = static_cast<std::int64_t>(raster.cols() * col_factor_);
    const std::int64_t lo = std::max<std::int64_t>(0, -col_shift_);
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(grid.cols()), span - col_shift_);
    lo_ = static_cast<std::size_t>(lo);
    // Without overlap hi may even be negative, and the cast would wrap to a huge column.
    hi_ = hi > lo ? static_cast<std::size_t>(hi) : lo_;

    cells_ = raster.contiguous_cells();
    pitch_ = raster.contiguous_pitch();
    bool contiguous = cells_ != nullptr;
    if (const AbstractRaster<std::int8_t>* mask = raster.mask()) {
        mask_ = mask->contiguous_cells();
        mask_pitch_ = mask->contiguous_pitch();
        contiguous = contiguous && mask_;
    }
    // A row factor alone needs no copying, since source_row() divides it out.
    mode_ = !contiguous ? Mode::copied : col_factor_ == 1 ? Mode::in_place : Mode::repeated;
    if (mode_ != Mode::in_place && lo_ < hi_ && rows_ > 0) {
        // Indexed by grid column, so the first lo_ entries stay unused.
        row_cells_.resize(hi_);
        row_valid_.resize(hi_);
    }
}

template <typename T>
RowSpan<T> RowReader<T>::copied(std::size_t i, std::size_t source_row, std::size_t begin, std::size_t end) {
    if (mode_ == Mode::repeated) {
        // Each source cell of the row, with its validity, over the grid columns it holds; the
        // following rows over the same source row reuse it.
        if (source_row != repeated_row_) {
            const T* cells = cells_ + source_row * pitch_;
            const std::int8_t* mask = mask_ ? mask_ + source_row * mask_pitch_ : nullptr;
            // Fills all of [lo_, hi_), not just the request, because a later call on this source
            // row may ask for other columns. With factor 3, shift 1 and columns [0, 5), cell 0
            // fills two columns and cell 1 the next three.
            std::size_t j = lo_;
            while (j < hi_) {
                const std::size_t c = static_cast<std::size_t>(static_cast<std::int64_t>(j) + col_shift_);
                const std::size_t k = c / col_factor_;
                const std::size_t n = std::min(col_factor_ - c % col_factor_, hi_ - j);
                const T v = cells[k];
                const bool valid = AbstractRaster<T>::valid_cell(v, has_nodata_, nodata_, !mask || mask[k] != 0);
                std::fill_n(row_cells_.data() + j, n, v);
                std::fill_n(row_valid_.data() + j, n, std::int8_t(valid ? 1 : 0));
                j += n;
            }
            repeated_row_ = source_row;
        }
    } else {
        const AbstractRaster<T>& source = view_ ? static_cast<const AbstractRaster<T>&>(*view_) : raster_;
        // Takes the grid row i, as the view applies the shifts itself; without a view, i and
        // source_row are equal.
        for (std::size_t j = begin; j < end; ++j) row_valid_[j] = source.get_valid(i, j, row_cells_[j]) ? 1 : 0;
    }
    // Nodata is already folded into row_valid_, so the span reports no nodata test.
    return RowSpan<T>{begin, end, row_cells_.data() + begin, row_valid_.data() + begin, nodata_, false};
}

template <typename T>
void RowReader<T>::read_doubles(std::size_t row, std::size_t begin, std::size_t end, double* out) {
    const RowSpan<T> span = this->row(row, begin, end);
    // Columns before and after the span have no cell, or the whole row has none.
    const std::size_t before = span.size() == 0 ? end - begin : span.begin - begin;
    // For a request [0, 10) over covered columns [2, 7), this writes two NaN, the conversion five
    // values and the last fill three NaN.
    std::fill_n(out, before, NaN);
    if (span.size() == 0) return;
    double* inside = out + before;
    if (span.has_nodata) {
        span.mask ? convert<true, true>(span, inside) : convert<true, false>(span, inside);
    } else {
        span.mask ? convert<false, true>(span, inside) : convert<false, false>(span, inside);
    }
    std::fill(inside + span.size(), out + (end - begin), NaN);
}

// An explicit instantiation cannot be produced by a template, so these name the value types
// by their place in the list; the header's assertion stops the build when its length changes.
template class RowReader<type_at_t<0>>;
template class RowReader<type_at_t<1>>;
template class RowReader<type_at_t<2>>;
template class RowReader<type_at_t<3>>;
template class RowReader<type_at_t<4>>;
template class RowReader<type_at_t<5>>;
template class RowReader<type_at_t<6>>;

}  // namespace zonix
