#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <geos_c.h>

#include "zonix/geometry/grid.h"
#include "zonix/geos/contexts.h"
#include "zonix/processing/stats_registry.h"
#include "zonix/raster/raster_source.h"

namespace zonix {

class Feature;
class FeatureSource;
class Operation;
class OutputWriter;

// An include column that an input feature does not have. An out-of-range error, as a missing
// field is everywhere in the core; the binding layer raises it as KeyError.
class MissingFieldError : public std::out_of_range {
public:
    MissingFieldError(const std::string& field, std::size_t position)
        : std::out_of_range("Input feature " + std::to_string(position) + " has no field '" + field +
                            "' (an include column)."),
          field_(field),
          position_(position) {}

    const std::string& field() const { return field_; }
    // Counting from 1.
    std::size_t position() const { return position_; }

private:
    std::string field_;
    std::size_t position_;
};

// Runs a list of operations over every feature of a source and hands one output feature per
// input feature to a writer. Owns clones of its operations, its stats registry and a GEOS
// context used for every GEOS call of processing; does not own the source or the writer, which
// must outlive it. Configure first (add_operation, add_col, add_geom, ...), then process().
class Processor {
public:
    // Creates the processor's own GEOS context. Its failures reach the caller as GeosError with
    // GEOS's message; nothing is printed.
    Processor(FeatureSource& source, OutputWriter& writer);
    virtual ~Processor();

    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Consumes the source and writes one output feature per input feature, in input order. An
    // input feature without geometry covers no cell: it gets the results of an empty feature
    // (count 0, sum 0, mean NaN, ...), as one whose geometry misses the rasters does.
    virtual void process() = 0;

    // Keeps a clone of op, widens the registry's options to what op needs and tells the
    // writer, with the caller's object. Throws raster_grid's std::invalid_argument, keeping
    // nothing, when a source's grid is not one a raster can have.
    void add_operation(const Operation& op);

    // Copies the input field `name` into every output feature, in the order added.
    void add_col(const std::string& name);

    // Copies every input geometry into its output feature. Tells the writer on every call.
    void add_geom();

    // Throws std::invalid_argument naming the feature (position counts from 1) and the fault
    // unless the coverage of g can be computed on any grid: polygons or lines, not both, with
    // finite coordinates. Decided from g alone, so that both strategies refuse the same inputs
    // wherever they lie. An empty geometry passes: it covers no cell.
    static void check_coverable(GEOSContextHandle_t context, const GEOSGeometry* g, std::size_t position);

    // Largest block of the working grid handled at once, in cells; default_max_cells_in_memory
    // until set. Throws std::invalid_argument for 0, which cannot be split into blocks.
    static constexpr std::size_t default_max_cells_in_memory = 1000000;
    void set_max_cells_in_memory(std::size_t n);

    // Progress text on standard output.
    void show_progress(bool on);

    // Threads that compute features at once: 1 (the default) computes everything on the thread
    // that calls process(); more use a pool of that many threads made for the call, beside the
    // calling thread, which reads the source and writes the results. Results are the same
    // whatever the count: every feature is computed by one thread, block by block in the order
    // of one thread, and written in input order (on the threads, in any order, to a writer that
    // writes_concurrently, which may then also receive results of features after one that
    // failed). Throws std::invalid_argument for 0.
    void set_threads(std::size_t n);
    std::size_t threads() const { return threads_; }

    // The position (counting from 1) of the input feature whose step stopped the last process()
    // with an exception, or 0 when none did or the failure belongs to no feature.
    std::size_t failed_position() const { return failed_position_; }

    // Leaves out of every statistic the cells that a polygon covers by less than `floor`, a
    // fraction of the cell; 0 (the default) keeps every covered cell. Lines keep every cell they
    // cross: their coverage is a length, which no fraction bounds. Throws std::invalid_argument
    // for a floor outside [0, 1] or NaN.
    void set_min_coverage(double floor);

    // Told (block rows walked, block rows in all) as the raster-sequential walk advances: once
    // with 0 before the first block, then after every row or run of rows passed over, so that a
    // caller can show progress without knowing how the working grid is split. The
    // feature-sequential processor has no blocks and never calls it. An exception it throws
    // stops the run.
    using BlockProgress = std::function<void(std::size_t done, std::size_t total)>;
    void on_block_rows(BlockProgress report) { block_progress_ = std::move(report); }

protected:
    // Union of all operations' grids, in the order added; the all-zero grid without
    // operations. Throws std::runtime_error("Incompatible extents.") when they cannot merge.
    Grid<bounded_extent> working_grid() const;

    // Creates, fills and writes the output feature of f from the accumulators `registry` holds,
    // then drops f's accumulators. An include column that f lacks (its field_type throws
    // std::out_of_range) throws MissingFieldError naming the column and f's position (counting
    // from 1).
    void write_result(const Feature& f, std::size_t position, StatsRegistry& registry);
    void write_result(const Feature& f, std::size_t position) { write_result(f, position, registry_); }

    // The output feature write_result writes, filled but not written, f's accumulators kept.
    // Safe to run on several threads at once for distinct features, unless include_geometry is
    // set (the geometry copy is made on the geometry copy context, which one thread uses at a
    // time) or an operation calls out (whose calls belong to the writing thread, in input order).
    std::unique_ptr<Feature> result_of(const Feature& f, std::size_t position, const StatsRegistry& registry) const;

    // The newline and "Processing <label>" that start a feature's progress line. The label is
    // the value of the first include column, or the feature's position (counting from 1) when
    // there is none or it cannot be read: progress never fails the run.
    void print_feature_label(const Feature& f, std::size_t position) const;

    // The rasters read for a block, each read once for all features and operations there.
    using BlockRasters = std::map<RasterSource*, RasterVariant>;

    // What one thread feeds accumulators with: its own GEOS context, the registry it feeds and
    // its scratch. With `count_dots` the progress dots are counted in `dots` for the caller to
    // print later, in input order, instead of being printed at once.
    struct Feeder {
        Feeder(GEOSContextHandle_t context_, StatsRegistry* registry_, bool count_dots_ = false)
            : context(context_), registry(registry_), count_dots(count_dots_) {}

        GEOSContextHandle_t context;
        StatsRegistry* registry;
        bool count_dots;
        std::size_t dots = 0;
        // The raster pairs already fed in the current block.
        std::vector<RasterPair> fed;
    };

    // The calling thread's feeder: the processor's own context and registry.
    Feeder own_feeder() { return Feeder{geos_context_, &registry_}; }

    // Feeds the accumulators of f, whose geometry is g, from one block: once for each raster
    // pair (an operation's key) among the operations, in their order, leaving out the pairs whose
    // values raster misses the block (a weights raster that misses it gives missing weights). The
    // coverage of g on the block is computed on the first need, on the feeder's context.
    // Rasters come from `kept` (read into it when absent) or, when it is null, are read for
    // each pair and dropped after it. `frame` is the working grid the block belongs to: its
    // edges place a line lying on a cell edge, so that blocks sharing a side count it once.
    void feed_block(Feeder& feeder, const Feature& f, const GEOSGeometry* g, const Grid<bounded_extent>& block,
                    const Grid<bounded_extent>& frame, BlockRasters* kept) const;

    // Makes every raster source of the operations answer grid() and value_type() from what it
    // keeps, so that threads reading them afterwards only read; run on the calling thread
    // before any other thread reads a source.
    void prepare_sources();

    // One GEOS context per thread of a pool, made and finished on the calling thread.
    std::vector<std::unique_ptr<GeosContext>> worker_contexts(std::size_t count) const;

    void check_coverable(const GEOSGeometry* g, std::size_t position) const {
        check_coverable(geos_context_, g, position);
    }

    StatsRegistry registry_;
    GeosContext geos_context_;
    OutputWriter& writer_;
    FeatureSource& source_;
    bool progress_ = false;
    bool include_geometry_ = false;
    std::vector<std::unique_ptr<Operation>> operations_;
    std::vector<std::string> include_cols_;
    std::size_t max_cells_in_memory_ = default_max_cells_in_memory;
    double min_coverage_ = 0;
    BlockProgress block_progress_;
    std::size_t threads_ = 1;
    std::size_t failed_position_ = 0;
};

}  // namespace zonix
