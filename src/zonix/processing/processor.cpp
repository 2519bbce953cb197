/*
 * Holds the settings and the per-feature steps that a concrete processor strings together. A
 * feature is first checked by check_coverable, then feed_block adds each raster block under it to
 * the accumulators of a registry, and result_of turns these into an output feature, which
 * write_result also writes and flushes. Feeding and reading must use the same registry and the
 * same feature object, since the accumulators are found by them. What changes per thread travels
 * in the Feeder or in thread_local buffers, so that several workers can run these steps on one
 * processor at once.
 */
#include "zonix/processing/processor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zonix/coverage/coverage_calculator.h"
#include "zonix/feature/feature.h"
#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"
#include "zonix/operations/operation.h"
#include "zonix/processing/output_writer.h"

namespace zonix {
namespace {

// Being noreturn lets the refusing cases of the switch in check_coverable stand without a break.
[[noreturn]] void refuse_coverage(std::size_t position, const std::string& fault) {
    throw std::invalid_argument("Input feature " + std::to_string(position) + " cannot be covered: " + fault);
}

// The runs of `coverage` without the cells of value below `floor`. Whole cells (coverage 1) stay.
CoverageRuns drop_below(const CoverageRuns& coverage, double floor) {
    CoverageRuns kept(coverage.grid());
    kept.reserve(coverage.runs().size());
    const float* values = coverage.values().data();
    for (const CoverageRun& run : coverage.runs()) {
        if (run.is_whole()) {
            kept.add_whole(run.row, run.begin, run.end);
            continue;
        }
        // Offsets point into the value array shared by all runs, so v[0] is the coverage of column
        // run.begin, not of column 0.
        const float* v = values + run.offset;
        // Cells begin..c-1 of the run that are kept and not yet added.
        std::size_t start = run.begin;
        // With columns 10 to 14 holding 0.9, 0.2, 0.8, 0.7, 0.1 and a floor of 0.5, column 11
        // closes the piece 10..11, column 14 closes 12..14, and the call after the loop adds a
        // piece of length 0. Two low cells in a row also give an empty piece. A cell equal to the
        // floor is kept.
        for (std::size_t c = run.begin; c < run.end; ++c) {
            if (static_cast<double>(v[c - run.begin]) >= floor) continue;
            kept.add_values(run.row, start, v + (start - run.begin), c - start);
            start = c + 1;
        }
        kept.add_values(run.row, start, v + (start - run.begin), run.end - start);
    }
    return kept;
}

}  // namespace

Processor::Processor(FeatureSource& source, OutputWriter& writer) : writer_(writer), source_(source) {}

Processor::~Processor() = default;

void Processor::add_operation(const Operation& op) {
    // Refused before anything is kept: a source whose grid no raster can have would give empty
    // results or fail midway.
    for (const RasterSource* source : {op.values, op.weights}) {
        if (source == nullptr) continue;
        const Grid<bounded_extent>& g = source->grid();
        // Called only for the exception it throws on an unusable grid; the grid it returns is
        // dropped.
        raster_grid(g.extent(), g.dx(), g.dy(), source->name());
    }
    operations_.push_back(op.clone());
    registry_.prepare(op);
    writer_.add_operation(op);
}

// Names are kept in the order given, without removing duplicates, and the first one also supplies
// the progress label. Whether a feature has the column is found out only when its result is made.
void Processor::add_col(const std::string& name) {
    include_cols_.push_back(name);
    writer_.add_column(name);
}

void Processor::add_geom() {
    include_geometry_ = true;
    writer_.add_geometry();
}

void Processor::set_max_cells_in_memory(std::size_t n) {
    if (n == 0) throw std::invalid_argument("max_cells_in_memory must be at least 1.");
    max_cells_in_memory_ = n;
}

void Processor::show_progress(bool on) { progress_ = on; }

void Processor::set_threads(std::size_t n) {
    if (n == 0) throw std::invalid_argument("threads must be at least 1.");
    threads_ = n;
}

// Asks for each grid and cell type and drops the answers, so that a source working them out on
// first use does so on the calling thread, before process_in_parallel starts its workers.
void Processor::prepare_sources() {
    for (const auto& op : operations_) {
        for (RasterSource* source : {op->values, op->weights}) {
            if (source == nullptr) continue;
            source->grid();
            source->value_type();
        }
    }
}

// One context per worker, because a GEOS context must not be used by two threads at the same time.
// Each is held by pointer, so its address stays the same when the vector is moved, and the vector
// must outlive the feeders that refer to it.
std::vector<std::unique_ptr<GeosContext>> Processor::worker_contexts(std::size_t count) const {
    std::vector<std::unique_ptr<GeosContext>> contexts;
    contexts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) contexts.push_back(std::make_unique<GeosContext>());
    return contexts;
}

void Processor::set_min_coverage(double floor) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(floor >= 0 && floor <= 1)) throw std::invalid_argument("min_coverage must be between 0 and 1.");
    min_coverage_ = floor;
}

// Merges the operations' grids pairwise, in the order they were added. A failure to merge leaves
// as an exception, which process_in_parallel stores and rethrows for a feature.
Grid<bounded_extent> Processor::working_grid() const {
    if (operations_.empty()) return Grid<bounded_extent>::make_empty();
    Grid<bounded_extent> grid = operations_.front()->grid();
    for (std::size_t i = 1; i < operations_.size(); ++i) {
        grid = grid.union_grid(operations_[i]->grid(), grid_tolerance);
    }
    return grid;
}

// The accumulators are flushed last because result_of reads them. If making or writing the result
// throws, the flush is skipped, and the caller has to drop them itself, as FlushOnExit does.
void Processor::write_result(const Feature& f, std::size_t position, StatsRegistry& registry) {
    const std::unique_ptr<Feature> out = result_of(f, position, registry);
    writer_.write(*out);
    registry.flush_feature(f);
}

// Leaves the registry as it is, so the caller decides when to flush. Workers may run this at the
// same time, which means the writer's create_feature can be called from several threads even when
// write is not.
std::unique_ptr<Feature> Processor::result_of(const Feature& f, std::size_t position,
                                              const StatsRegistry& registry) const {
    std::unique_ptr<Feature> out = writer_.create_feature();
    if (include_geometry_) out->set_geometry(f.geometry());
    for (const std::string& name : include_cols_) {
        // Only reading f can fail this way: the output feature takes any field.
        try {
            out->set(name, f);
        } catch (const std::out_of_range&) {
            throw MissingFieldError(name, position);
        }
    }
    // Also reached by features that were fed no cells, such as empty ones or those beside the
    // grid, so set_result has to cope with a feature without accumulated cells.
    for (const auto& op : operations_) op->set_result(registry, f, *out);
    return out;
}

void Processor::print_feature_label(const Feature& f, std::size_t position) const {
    std::string label;
    bool labelled = false;
    if (!include_cols_.empty()) {
        // A column that cannot be read fails the run later, when it is copied; the progress
        // line falls back to the position rather than fail first.
        try {
            const FieldValue value = f.get(include_cols_.front());
            std::ostringstream text;
            if (const auto* s = std::get_if<std::string>(&value)) {
                text << *s;
            } else if (const auto* i = std::get_if<std::int32_t>(&value)) {
                text << *i;
            } else if (const auto* d = std::get_if<double>(&value)) {
                text << *d;
            } else {
                text << '.';
            }
            label = text.str();
            // Set only once the text is complete, so a failure while reading the field falls
            // through to the position label.
            labelled = true;
        } catch (const std::exception&) {
        }
    }
    if (!labelled) label = "feature " + std::to_string(position);

    // The line break comes first, ending the dots of the feature before, and none follows, so that
    // this feature's dots continue the line.
    std::cout << std::endl << "Processing " << label << std::flush;
}

// Feeds one block to the accumulator of each distinct raster pair. With `kept`, rasters read for
// this block are stored there and reused; without it, each read goes into a local that lives only
// until the accumulator has been updated.
void Processor::feed_block(Feeder& feeder, const Feature& f, const GEOSGeometry* g,
                           const Grid<bounded_extent>& block, const Grid<bounded_extent>& frame,
                           BlockRasters* kept) const {
    const Box& extent = block.extent();
    auto read = [&](RasterSource* source, RasterVariant& fresh) -> const RasterVariant& {
        if (kept == nullptr) {
            // A block may reach past the raster: for a block spanning x 0 to 10 and a raster
            // spanning 5 to 20, only 5 to 10 is read.
            fresh = source->read_box(extent.intersection(source->grid().extent()));
            return fresh;
        }
        // A map, so that references to entries stay valid while more are added.
        auto it = kept->find(source);
        // Entries are looked up by source alone, not by box, so a map must never be carried over
        // from one block to another.
        if (it == kept->end()) {
            it = kept->emplace(source, source->read_box(extent.intersection(source->grid().extent()))).first;
        }
        return it->second;
    };

    std::vector<RasterPair>& fed = feeder.fed;
    StatsRegistry& registry = *feeder.registry;
    fed.clear();
    std::optional<CoverageRuns> coverage;
    for (const auto& op : operations_) {
        const RasterPair pair = op->key();
        // Operations on one raster pair share an accumulator: feed it once.
        if (std::find(fed.begin(), fed.end(), pair) != fed.end()) continue;
        // Recorded before the overlap test: later operations on this pair have the same values
        // raster and would be skipped by that test as well.
        fed.push_back(pair);
        // Overlap, not containment: a block reaching past a smaller raster still holds that
        // raster's cells under it. Only the values raster decides: a block beside the weights
        // still holds values cells, which count with a missing weight in every block layout.
        if (!op->intersects(extent)) continue;

        // Computed by the first operation that needs it and shared by the rest; a block that meets
        // none of the values rasters costs no coverage computation.
        if (!coverage) {
            coverage.emplace(coverage_runs(block, feeder.context, g, frame));
            // The floor applies to areas only; lines keep all their cells, however short the piece
            // inside.
            if (min_coverage_ > 0 && geometry_dimension(feeder.context, g) == 2) {
                *coverage = drop_below(*coverage, min_coverage_);
            }
        }
        RasterVariant fresh_values;
        const RasterVariant& values = read(op->values, fresh_values);
        if (op->weighted()) {
            RasterVariant fresh_weights;
            registry.update_stats(f, *op, *coverage, values, read(op->weights, fresh_weights));
        } else {
            registry.update_stats(f, *op, *coverage, values);
        }
        if (!progress_) continue;
        // Workers only count their dots, and the writing thread prints them after the feature's
        // label, so that output of different features does not mix.
        if (feeder.count_dots) {
            ++feeder.dots;
        } else {
            std::cout << '.' << std::flush;
        }
    }
}

// Throws for a geometry that cannot be covered, naming the feature by its position. A geometry
// empty as a whole passes whatever its type, while an empty point inside a non-empty collection is
// refused, since parts are judged by type first.
void Processor::check_coverable(GEOSContextHandle_t context, const GEOSGeometry* g, std::size_t position) {
    // Kept for the thread's next feature: checking a feature allocates nothing once they have room
    // (up to KEPT_COORDINATES coordinates; a longer line gets room of its own, given back after).
    constexpr unsigned int KEPT_COORDINATES = 1U << 16;
    thread_local std::vector<Coordinate> kept_coordinates;
    // A refusal can leave parts in this list; the assign before the loop clears them for the
    // thread's next feature.
    thread_local std::vector<const GEOSGeometry*> kept_parts;
    std::vector<Coordinate>& kept = kept_coordinates;
    std::vector<const GEOSGeometry*>& parts = kept_parts;
    const auto check_coordinates = [&](const GEOSGeometry* line) {
        const GEOSCoordSequence* seq =
            geos_ptr(context, GEOSGeom_getCoordSeq_r(context, line), "Error reading coordinates.");
        unsigned int size = 0;
        geos_check(context, GEOSCoordSeq_getSize_r(context, seq, &size), "Error reading coordinates.");
        // Without coordinates there is no first element whose address could be passed on below.
        if (size == 0) return;
        std::vector<Coordinate> long_line;
        std::vector<Coordinate>& coordinates = size <= KEPT_COORDINATES ? kept : long_line;
        coordinates.resize(size);
        // GEOS writes x, y pairs one after another from this address, as neither Z nor M is asked
        // for, so Coordinate must consist of exactly two adjacent doubles.
        geos_check(context, GEOSCoordSeq_copyToBuffer_r(context, seq, &coordinates[0].x, 0, 0),
                   "Error reading coordinates.");
        // The whole line first, without a branch per coordinate; the first bad one only if there is one.
        bool finite = true;
        for (const Coordinate& c : coordinates) finite &= std::isfinite(c.x) & std::isfinite(c.y);
        if (finite) return;
        for (const Coordinate& c : coordinates) {
            if (!(std::isfinite(c.x) && std::isfinite(c.y))) {
                refuse_coverage(position,
                                "coordinate (" + number_text(c.x) + ", " + number_text(c.y) + ") is not finite.");
            }
        }
    };

    if (geos_bool(context, GEOSisEmpty_r(context, g), "Error calling GEOSisEmpty_r.")) return;
    bool polygons = false;
    bool lines = false;
    // Depth first without recursion: collections may nest arbitrarily deep.
    parts.assign(1, g);
    while (!parts.empty()) {
        const GEOSGeometry* part = parts.back();
        parts.pop_back();
        switch (geos_int(context, GEOSGeomTypeId_r(context, part), "Error calling GEOSGeomTypeId_r.")) {
            case GEOS_POINT:
            case GEOS_MULTIPOINT:
                refuse_coverage(position, "its geometry holds a point, which has neither area nor length.");
            case GEOS_LINESTRING:
            case GEOS_LINEARRING:
                lines = true;
                check_coordinates(part);
                break;
            case GEOS_POLYGON: {
                polygons = true;
                // An empty polygon has no rings to check but still counts as a polygon for the
                // mixing test.
                if (geos_bool(context, GEOSisEmpty_r(context, part), "Error calling GEOSisEmpty_r.")) break;
                const int holes =
                    geos_int(context, GEOSGetNumInteriorRings_r(context, part), "Error reading polygon ring.");
                check_coordinates(
                    geos_ptr(context, GEOSGetExteriorRing_r(context, part), "Error reading polygon ring."));
                for (int i = 0; i < holes; ++i) {
                    const GEOSGeometry* hole = GEOSGetInteriorRingN_r(context, part, i);
                    check_coordinates(geos_ptr(context, hole, "Error reading polygon ring."));
                }
                break;
            }
            case GEOS_MULTILINESTRING:
            case GEOS_MULTIPOLYGON:
            case GEOS_GEOMETRYCOLLECTION: {
                const int n =
                    geos_int(context, GEOSGetNumGeometries_r(context, part), "Error reading geometry components.");
                // Last pushed, first checked: components are checked in their order.
                for (int i = n - 1; i >= 0; --i) {
                    const GEOSGeometry* component = GEOSGetGeometryN_r(context, part, i);
                    parts.push_back(geos_ptr(context, component, "Error reading geometry components."));
                }
                break;
            }
            default:
                refuse_coverage(position, "its geometry type is not supported.");
        }
        // Tested after each part, so the first fault in component order is the one reported: a
        // collection of polygon, line and point is refused for mixing before the point is reached,
        // but a non-finite coordinate in that line is reported first.
        if (polygons && lines) refuse_coverage(position, "its geometry mixes polygons and lines.");
    }
}

}  // namespace zonix
