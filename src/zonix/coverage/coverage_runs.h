#pragma once

#include <cassert>
#include <cstddef>
#include <limits>
#include <vector>

#include "zonix/geometry/grid.h"
#include "zonix/raster/raster.h"

namespace zonix {

// Cells [begin, end) of one row of a coverage grid: either whole cells, each of coverage exactly
// 1, or cells with their own values, stored from `offset` on in the owner's value list.
struct CoverageRun {
    static constexpr std::size_t whole = std::numeric_limits<std::size_t>::max();

    std::size_t row;
    std::size_t begin;
    std::size_t end;
    std::size_t offset;  // `whole`, or where the values of cells begin..end-1 start

    bool is_whole() const { return offset == whole; }
};

// The coverage of a geometry on a grid as row runs in row-major order, so that the cells wholly
// inside, usually most of them, cost nothing to store and their accumulation skips the coverage
// read and the multiplications by 1. Cells outside every run have coverage 0. to_raster() gives
// the dense coverage raster of the same cells, bit for bit.
class CoverageRuns {
public:
    explicit CoverageRuns(const Grid<bounded_extent>& grid) : grid_(grid) {}

    // The dense raster's cells as runs: every cell equal to 1 goes into a whole run, every
    // other cell except +0 keeps its value (bits included), so to_raster() gives the same raster.
    static CoverageRuns from_raster(const AbstractRaster<float>& raster);

    // Runs must come in row-major order without overlapping the runs before them; empty runs are
    // ignored. A run that continues the previous run of its kind is merged into it. Throws
    // std::invalid_argument for a run outside the grid or out of order.
    void add_whole(std::size_t row, std::size_t begin, std::size_t end);
    void add_values(std::size_t row, std::size_t begin, const float* values, std::size_t count);
    // Cells [begin, end) all holding `value`: a whole run when it is 1.
    void add_uniform(std::size_t row, std::size_t begin, std::size_t end, float value);
    // add_uniform for a run the caller knows to be non-empty, inside the grid and after every
    // run before it, without checking that again.
    void append_uniform(std::size_t row, std::size_t begin, std::size_t end, float value);

    // Room for `runs` runs and as many values, so that adding them allocates nothing.
    void reserve(std::size_t runs);

    const Grid<bounded_extent>& grid() const { return grid_; }
    const std::vector<CoverageRun>& runs() const { return runs_; }
    // The values of the runs that are not whole.
    const std::vector<float>& values() const { return values_; }

    // Cells 1 in whole runs, the stored values in the others, +0 elsewhere.
    Raster<float> to_raster() const;

private:
    static constexpr const char* outside_message = "Coverage run lies outside the grid.";
    [[noreturn]] static void refuse(const char* message);
    void check_next(std::size_t row, std::size_t begin, std::size_t end) const;
    bool continues_values(std::size_t row, std::size_t begin) const;
    // A whole run, non-empty and in order, merged into the last run when it continues it.
    void append_whole(std::size_t row, std::size_t begin, std::size_t end);

    Grid<bounded_extent> grid_;
    std::vector<CoverageRun> runs_;
    std::vector<float> values_;
};

// Inline: the coverage calculator adds a run per boundary cell.

inline void CoverageRuns::check_next(std::size_t row, std::size_t begin, std::size_t end) const {
    if (row >= grid_.rows() || begin > end || end > grid_.cols()) refuse(outside_message);
    if (!runs_.empty()) {
        const CoverageRun& last = runs_.back();
        if (row < last.row || (row == last.row && begin < last.end)) {
            refuse("Coverage runs must come in row-major order without overlapping.");
        }
    }
}

inline bool CoverageRuns::continues_values(std::size_t row, std::size_t begin) const {
    // The values of the last run are the last ones stored, so the new ones follow them.
    return !runs_.empty() && !runs_.back().is_whole() && runs_.back().row == row && runs_.back().end == begin;
}

inline void CoverageRuns::add_whole(std::size_t row, std::size_t begin, std::size_t end) {
    check_next(row, begin, end);
    if (begin != end) append_whole(row, begin, end);
}

inline void CoverageRuns::append_whole(std::size_t row, std::size_t begin, std::size_t end) {
    if (!runs_.empty()) {
        CoverageRun& last = runs_.back();
        if (last.is_whole() && last.row == row && last.end == begin) {
            last.end = end;
            return;
        }
    }
    runs_.push_back({row, begin, end, CoverageRun::whole});
}

inline void CoverageRuns::add_uniform(std::size_t row, std::size_t begin, std::size_t end, float value) {
    check_next(row, begin, end);
    if (begin != end) append_uniform(row, begin, end, value);
}

inline void CoverageRuns::append_uniform(std::size_t row, std::size_t begin, std::size_t end, float value) {
    assert(begin < end && row < grid_.rows() && end <= grid_.cols());
    if (value == 1.0f) {
        append_whole(row, begin, end);
        return;
    }
    if (!continues_values(row, begin)) runs_.push_back({row, begin, begin, values_.size()});
    runs_.back().end = end;
    if (end - begin == 1) {
        values_.push_back(value);
    } else {
        values_.insert(values_.end(), end - begin, value);
    }
}

}  // namespace zonix
