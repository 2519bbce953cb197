/*
 * Converts a dense coverage raster to row runs and back. from_raster cuts each row into stretches
 * and passes them left to right to add_whole and add_values, the order check_next insists on.
 * Offsets in runs_ point into values_, so both lists must grow in step for to_raster to read the
 * right values.
 */
#include "zonix/coverage/coverage_runs.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zonix {

CoverageRuns CoverageRuns::from_raster(const AbstractRaster<float>& raster) {
    CoverageRuns runs(raster.grid());
    const std::size_t cols = raster.cols();
    std::vector<float> row(cols);
    for (std::size_t i = 0; i < raster.rows(); ++i) {
        for (std::size_t j = 0; j < cols; ++j) row[j] = raster.at(i, j);
        std::size_t j = 0;
        while (j < cols) {
            const float v = row[j];
            std::size_t end = j + 1;
            if (v == 1.0f) {
                while (end < cols && row[end] == 1.0f) ++end;
                runs.add_whole(i, j, end);
            } else if (v == 0.0f && !std::signbit(v)) {
                while (end < cols && row[end] == 0.0f && !std::signbit(row[end])) ++end;
            } else {
                while (end < cols && row[end] != 1.0f && !(row[end] == 0.0f && !std::signbit(row[end]))) ++end;
                // -0 and NaN land here too, as neither equals 1 nor is +0. A row 0, 0.5, 0.25, 1
                // gives values [1, 3), then whole [3, 4).
                runs.add_values(i, j, row.data() + j, end - j);
            }
            j = end;
        }
    }
    return runs;
}

void CoverageRuns::reserve(std::size_t runs) {
    runs_.reserve(runs);
    values_.reserve(runs);
}

void CoverageRuns::refuse(const char* message) { throw std::invalid_argument(message); }

void CoverageRuns::add_values(std::size_t row, std::size_t begin, const float* values, std::size_t count) {
    if (count > grid_.cols()) refuse(outside_message);
    check_next(row, begin, begin + count);
    // Comes after the check, so an empty run out of order still throws.
    if (count == 0) return;
    // The offset must be taken before the insert below. With 3 values stored, cells [2, 4) get
    // offset 3; adding [4, 5) then only moves end to 5.
    if (!continues_values(row, begin)) runs_.push_back({row, begin, begin, values_.size()});
    runs_.back().end = begin + count;
    values_.insert(values_.end(), values, values + count);
}

Raster<float> CoverageRuns::to_raster() const {
    // No run covers the +0 cells, so the matrix has to start out as +0.
    Matrix<float> m(grid_.rows(), grid_.cols());
    for (const CoverageRun& run : runs_) {
        float* out = m.data() + run.row * grid_.cols();
        if (run.is_whole()) {
            std::fill(out + run.begin, out + run.end, 1.0f);
        } else {
            std::copy_n(values_.data() + run.offset, run.end - run.begin, out + run.begin);
        }
    }
    return Raster<float>(grid_, std::move(m));
}

}  // namespace zonix
