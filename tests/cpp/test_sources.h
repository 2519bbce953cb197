/*
 * Lets tests run the core without Python: rasters and features come from memory, and output is
 * kept for inspection. The raster source crops its stored cells to the requested box and logs each
 * request under a mutex, while its public counters and failure switch are plain members that a
 * test reads or sets directly. The feature source is a cursor that is advanced before each feature
 * is taken, and the writer appends what it receives. The free functions at the end build, compare
 * and print field values, so that a failed comparison can show both sides.
 */
#pragma once

// Small in-memory stand-ins for the Python-backed sources and writer, for the core's tests.

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zonix/geometry/box.h"
#include "zonix/feature/feature.h"
#include "zonix/geometry/grid.h"
#include "zonix/processing/feature_source.h"
#include "zonix/processing/output_writer.h"
#include "zonix/raster/raster.h"
#include "zonix/raster/raster_source.h"

namespace zonix::test {

// A raster source over row-major cell values held in memory. Counts its reads and can be made
// to fail them, so tests can see when and how often the core reads.
template <typename T>
class MemoryRasterSource : public RasterSource {
public:
    MemoryRasterSource(std::string name, const Grid<bounded_extent>& grid, std::vector<T> cells,
                       std::optional<T> nodata = std::nullopt)
        : grid_(grid), cells_(std::move(cells)), nodata_(nodata) {
        // Checked up front because read_box indexes cells_ without bounds checks; a 2 by 3 grid
        // needs exactly 6 values.
        if (cells_.size() != grid.rows() * grid.cols()) {
            throw std::invalid_argument("cell count does not match the grid");
        }
        set_name(std::move(name));
    }

    // A source whose every cell holds `value`.
    MemoryRasterSource(std::string name, const Grid<bounded_extent>& grid, T value,
                       std::optional<T> nodata = std::nullopt)
        : MemoryRasterSource(std::move(name), grid, std::vector<T>(grid.rows() * grid.cols(), value), nodata) {}

    const Grid<bounded_extent>& grid() const override { return grid_; }

    // Crops the grid to the box, copies the matching cells into a new raster and returns it as
    // owned by the caller. The log entry comes before the failure check, so a read that throws is
    // counted too.
    RasterVariant read_box(const Box& box) override {
        {
            // The lock covers only the log. The cells and grid are not changed after construction,
            // so copying them needs no lock, but fail_reads is read outside it and must be set
            // before concurrent reads begin.
            const std::lock_guard<std::mutex> lock(mutex_);
            ++reads;
            boxes.push_back(box);
        }
        if (fail_reads) {
            throw std::runtime_error("read failed");
        }
        const Grid<bounded_extent> sub = grid_.crop(box);
        const std::size_t r0 = grid_.row_offset(sub);
        const std::size_t c0 = grid_.col_offset(sub);
        Matrix<T> data(sub.rows(), sub.cols());
        for (std::size_t i = 0; i < sub.rows(); ++i) {
            for (std::size_t j = 0; j < sub.cols(); ++j) {
                // Shifts the sub-grid index by the crop's offset into the full row-major array.
                // With 4 columns, r0 = 1 and c0 = 2, cell (0, 1) comes from index 1 * 4 + 2 + 1 =
                // 7.
                data(i, j) = cells_[(r0 + i) * grid_.cols() + c0 + j];
            }
        }
        auto raster = std::make_unique<Raster<T>>(sub, std::move(data));
        if (nodata_) {
            raster->set_nodata(*nodata_);
        }
        return RasterVariant(std::unique_ptr<AbstractRaster<T>>(std::move(raster)));
    }

    // Public and read without the lock, so look at these only once no read is running.
    int reads = 0;
    std::vector<Box> boxes;
    bool fail_reads = false;

private:
    std::mutex mutex_;
    Grid<bounded_extent> grid_;
    std::vector<T> cells_;
    std::optional<T> nodata_;
};

// Hands out the features of a vector in order.
class VectorFeatureSource : public FeatureSource {
public:
    explicit VectorFeatureSource(std::vector<MapFeature> features) : features_(std::move(features)) {}
    const Feature& feature() const override { return features_.at(current_); }
    bool next() override {
        // The first call only sets the flag, since current_ already points at the first feature.
        // Two features give true, true, false; after the end current_ stays on the last one.
        if (!started_) {
            started_ = true;
            return !features_.empty();
        }
        if (current_ + 1 >= features_.size()) return false;
        ++current_;
        return true;
    }

private:
    std::vector<MapFeature> features_;
    std::size_t current_ = 0;
    bool started_ = false;
};

// A writer that keeps a copy of every feature written and counts the configuration calls.
class RecordingWriter : public OutputWriter {
public:
    void write(const Feature& f) override { written.emplace_back(f); }
    void add_operation(const Operation&) override { ++operations; }
    void add_column(const std::string& name) override { columns.push_back(name); }
    void add_geometry() override { ++geometries; }

    std::vector<MapFeature> written;
    int operations = 0;
    std::vector<std::string> columns;
    int geometries = 0;
};

// An owning array field value.
template <typename T>
FieldValue array_field(const std::vector<T>& v) {
    return FieldValue(FieldArray<T>::copy_of(v.data(), v.size()));
}

// Equal alternative and equal content; NaN equals NaN, so "no value" results can be compared.
inline bool same_field(const FieldValue& a, const FieldValue& b) {
    // Besides telling types apart, this guarantees that std::get below finds the same alternative
    // and cannot throw.
    if (a.index() != b.index()) {
        return false;
    }
    const auto same = [](auto x, auto y) {
        // The parameters are taken by value so that decltype(x) is a plain type; with a reference
        // the floating-point test would be false and NaN would never match.
        if constexpr (std::is_floating_point_v<decltype(x)>) {
            return (x != x && y != y) || x == y;
        } else {
            return x == y;
        }
    };
    return std::visit(
        [&](const auto& x) {
            using V = std::decay_t<decltype(x)>;
            const V& y = std::get<V>(b);
            if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V>) {
                return same(x, y);
            } else {
                // Sizes are compared first, so the loop never reads past the shorter array; two
                // empty arrays are equal.
                if (x.size != y.size) {
                    return false;
                }
                for (std::uint64_t i = 0; i < x.size; ++i) {
                    if (!same(x.data[i], y.data[i])) {
                        return false;
                    }
                }
                return true;
            }
        },
        a);
}

// For failure messages: "<variant index>:<values>".
inline std::string describe(const FieldValue& v) {
    std::ostringstream os;
    os << v.index() << ":";
    std::visit(
        [&](const auto& x) {
            using V = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V>) {
                // 17 significant digits are enough to tell any two different doubles apart, so
                // values that compare unequal don't print alike.
                os << std::setprecision(17) << x;
            } else {
                os << "[";
                for (std::uint64_t i = 0; i < x.size; ++i) {
                    os << (i ? " " : "") << std::setprecision(17) << x.data[i];
                }
                os << "]";
            }
        },
        v);
    return os.str();
}

}  // namespace zonix::test
