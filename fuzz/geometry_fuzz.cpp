// Geometry input (WKB, WKT or GeoJSON, as the feature bindings read them) into both processors,
// on one of three grids and with a fuzzed block size. Both must give the same count (valid
// polygons and all lines); for a valid polygon or a simple line of moderate coordinates the count
// must also be the area (length) inside the grid by GEOS overlay. Errors must be the documented
// exception kinds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <geos_c.h>

#include "zonix/geos/coordinates.h"
#include "zonix/operations/operation.h"
#include "zonix/operations/stat_table.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "zonix/processing/raster_sequential_processor.h"
#include "test_sources.h"
#include "test_support.h"

using namespace zonix;

namespace {

GEOSGeometry* parse(GEOSContextHandle_t c, int format, const std::uint8_t* data, std::size_t size) {
    if (format == 0) {
        GEOSWKBReader* r = GEOSWKBReader_create_r(c);
        GEOSGeometry* g = GEOSWKBReader_read_r(c, r, data, size);
        GEOSWKBReader_destroy_r(c, r);
        return g;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (format == 1) {
        GEOSWKTReader* r = GEOSWKTReader_create_r(c);
        GEOSGeometry* g = GEOSWKTReader_read_r(c, r, text.c_str());
        GEOSWKTReader_destroy_r(c, r);
        return g;
    }
    GEOSGeoJSONReader* r = GEOSGeoJSONReader_create_r(c);
    GEOSGeometry* g = GEOSGeoJSONReader_readGeometry_r(c, r, text.c_str());
    GEOSGeoJSONReader_destroy_r(c, r);
    return g;
}

// The count of the processor, or NaN when it refused the geometry with a documented error.
template <typename P>
double count_of(const GEOSGeometry* g, test::MemoryRasterSource<double>& ones, std::size_t max_cells) {
    MapFeature f;
    f.set_geometry(g);
    std::vector<MapFeature> features;
    features.push_back(std::move(f));
    test::VectorFeatureSource source(std::move(features));
    test::RecordingWriter writer;
    P processor(source, writer);
    const auto op = create_operation("count", "count", &ones, nullptr, {});
    processor.add_operation(*op);
    processor.set_max_cells_in_memory(max_cells);
    try {
        processor.process();
    } catch (const std::runtime_error&) {
        return NAN;
    } catch (const std::invalid_argument&) {
        return NAN;
    }
    return writer.written.at(0).get_double("count");
}

// Whether some vertex lies near a grid line without lying on it: there the overlay's own
// rounding, not ours, decides (it may take a segment a hair below the grid's edge for one on it).
bool grazes_grid_lines(GEOSContextHandle_t c, const GEOSGeometry* g, const Grid<bounded_extent>& grid) {
    const int type = GEOSGeomTypeId_r(c, g);
    if (type == GEOS_POLYGON) {
        const int holes = GEOSGetNumInteriorRings_r(c, g);
        if (grazes_grid_lines(c, GEOSGetExteriorRing_r(c, g), grid)) return true;
        for (int i = 0; i < holes; ++i) {
            if (grazes_grid_lines(c, GEOSGetInteriorRingN_r(c, g, i), grid)) return true;
        }
        return false;
    }
    if (type != GEOS_LINESTRING && type != GEOS_LINEARRING) {
        for (int i = 0; i < GEOSGetNumGeometries_r(c, g); ++i) {
            if (grazes_grid_lines(c, GEOSGetGeometryN_r(c, g, i), grid)) return true;
        }
        return false;
    }
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(c, g);
    unsigned int n = 0;
    GEOSCoordSeq_getSize_r(c, seq, &n);
    const auto near = [](double t) {
        const double d = std::abs(t - std::round(t));
        return d > 0 && d < 1e-6;
    };
    for (unsigned int k = 0; k < n; ++k) {
        double x = 0, y = 0;
        GEOSCoordSeq_getXY_r(c, seq, k, &x, &y);
        if (near((x - grid.xmin()) / grid.dx()) || near((y - grid.ymin()) / grid.dy())) return true;
    }
    return false;
}

// Area (polygons) or length (lines) of g inside the box, in cells; NaN when GEOS cannot tell or
// the geometry is not one whose overlay is the reference.
double overlay_count(GEOSContextHandle_t c, const GEOSGeometry* g, const Grid<bounded_extent>& grid) {
    // Collections may overlap themselves, which the raster counts twice and the overlay once.
    const int type = GEOSGeomTypeId_r(c, g);
    if (type != GEOS_POLYGON && type != GEOS_MULTIPOLYGON && type != GEOS_LINESTRING) return NAN;
    const int dims = GEOSGeom_getDimensions_r(c, g);
    if (dims == 2 && GEOSisValid_r(c, g) != 1) return NAN;
    // A line retracing itself counts twice in the raster and once in the overlay.
    if (dims == 1 && GEOSisSimple_r(c, g) != 1) return NAN;
    if (grazes_grid_lines(c, g, grid)) return NAN;
    double xmin, ymin, xmax, ymax;
    if (GEOSGeom_getExtent_r(c, g, &xmin, &ymin, &xmax, &ymax) == 0) return NAN;
    const double far = 1e6;
    if (!(std::abs(xmin) < far && std::abs(xmax) < far && std::abs(ymin) < far && std::abs(ymax) < far)) return NAN;
    const GeomHolder box = box_geometry(c, grid.extent());
    const GeomHolder piece = hold(c, GEOSIntersection_r(c, box.get(), g));
    if (!piece) return NAN;
    double v = 0;
    if (dims == 2) {
        if (GEOSArea_r(c, piece.get(), &v) == 0) return NAN;
        return v / (grid.dx() * grid.dy());
    }
    if (GEOSLength_r(c, piece.get(), &v) == 0) return NAN;
    return v;
}

[[noreturn]] void finding(const char* what, double a, double b) {
    std::fprintf(stderr, "%s: %.17g vs %.17g\n", what, a, b);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const Grid<bounded_extent> grids[] = {
        Grid<bounded_extent>(Box{0, 0, 10, 10}, 1, 1),
        Grid<bounded_extent>(Box{-3.75, 2.25, 6.25, 9.25}, 0.5, 0.5),
        Grid<bounded_extent>(Box{-481.6743960090382, 947.5673210892896, -480.5743960090382, 959.0673210892896}, 0.1,
                             0.5),
    };
    static test::MemoryRasterSource<double> sources[] = {{"ones", grids[0], 1.0}, {"ones", grids[1], 1.0},
                                                         {"ones", grids[2], 1.0}};
    static const std::size_t block_sizes[] = {1000000, 1, 2, 3, 5, 7, 16, 64};

    const int format = data[0] % 3;
    const int which = (data[0] / 3) % 3;
    const std::size_t max_cells = block_sizes[data[1] % 8];
    GEOSContextHandle_t c = test_context();
    const GeomHolder g = hold(c, parse(c, format, data + 2, size - 2));
    if (!g) return 0;

    const Grid<bounded_extent>& grid = grids[which];
    const double a = count_of<FeatureSequentialProcessor>(g.get(), sources[which], max_cells);
    const double b = count_of<RasterSequentialProcessor>(g.get(), sources[which], max_cells);
    if (std::isnan(a) != std::isnan(b)) finding("one processor refused the geometry", a, b);
    if (std::isnan(a)) return 0;
    // Float cells summed: a few float units of the total. An invalid polygon (a ring crossing
    // itself) has no one inside; its cells may differ with the block layout.
    const double tolerance = 1e-5 * (1 + std::abs(a));
    const bool invalid = GEOSGeom_getDimensions_r(c, g.get()) == 2 && GEOSisValid_r(c, g.get()) != 1;
    if (!invalid && !(std::abs(a - b) <= tolerance)) finding("processors disagree", a, b);
    const double expected = overlay_count(c, g.get(), grid);
    if (!std::isnan(expected) && !(std::abs(a - expected) <= tolerance + 1e-5 * expected)) {
        finding("count differs from the overlay", a, expected);
    }
    return 0;
}
