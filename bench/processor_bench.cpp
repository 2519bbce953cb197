// Whole runs of many small parcels through both processors, with the rasters in memory, so
// the figure is the engine's own cost per feature: reading windows out of memory, coverage,
// accumulation and writing the result (no Python, no file reads). Counter: time per feature.
#include <benchmark/benchmark.h>
#include <geos_c.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zonix/feature/feature.h"
#include "zonix/geos/contexts.h"
#include "zonix/geos/coordinates.h"
#include "zonix/geos/holders.h"
#include "zonix/operations/operation.h"
#include "zonix/operations/stat_table.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "zonix/processing/feature_source.h"
#include "zonix/processing/raster_sequential_processor.h"
#include "test_sources.h"

namespace zonix {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::size_t side = 1000;

class VectorSource : public FeatureSource {
public:
    explicit VectorSource(const std::vector<MapFeature>& features) : features_(features) {}
    const Feature& feature() const override { return features_[current_ - 1]; }
    bool next() override {
        if (current_ >= features_.size()) return false;
        ++current_;
        return true;
    }

private:
    const std::vector<MapFeature>& features_;
    std::size_t current_ = 0;
};

// Keeps nothing, as a writer that hands rows on would after copying them.
class DiscardingWriter : public OutputWriter {
public:
    void write(const Feature&) override { ++written; }
    std::size_t written = 0;
};

// Rotated quadrilaterals of min_area to max_area cells, like land parcels, spread over the grid;
// their areas uniform, or log-uniform (`log_areas`) as the parcels job of files_bench.py draws them.
std::vector<MapFeature> parcels(GEOSContextHandle_t context, std::size_t n, double min_area, double max_area,
                                bool log_areas) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> position(10, side - 10), area(min_area, max_area), angle(0, pi / 2),
        aspect(0.5, 2), log_area(std::log(min_area), std::log(max_area));
    std::vector<MapFeature> features(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double a = log_areas ? std::exp(log_area(rng)) : area(rng);
        const double r = aspect(rng), t = angle(rng);
        const double w = std::sqrt(a * r), h = a / w;
        const double cx = position(rng), cy = position(rng), c = std::cos(t), s = std::sin(t);
        std::vector<Coordinate> ring;
        for (const auto& [u, v] : {std::pair{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}, {-0.5, -0.5}}) {
            ring.push_back({cx + u * w * c - v * h * s, cy + u * w * s + v * h * c});
        }
        GEOSGeometry* shell = GEOSGeom_createLinearRing_r(context, make_coord_seq(context, ring).release());
        const GeomHolder g = hold(context, GEOSGeom_createPolygon_r(context, shell, nullptr, 0));
        features[k].set("id", static_cast<std::int32_t>(k));
        features[k].set_geometry(g.get());
    }
    return features;
}

// int16 land classes in patches, with a sprinkling of nodata cells.
std::vector<std::int16_t> classes() {
    std::vector<std::int16_t> cells(side * side);
    for (std::size_t i = 0; i < side; ++i) {
        for (std::size_t j = 0; j < side; ++j) {
            cells[i * side + j] = (i * 7 + j * 3) % 101 == 0 ? std::int16_t(-1) : std::int16_t((i / 9 + j / 13) % 12);
        }
    }
    return cells;
}

// Arg 0: feature strategy; 1: raster strategy.
void run_parcels(benchmark::State& state, double min_area, double max_area, bool log_areas = false) {
    const GeosContext context;
    const std::vector<MapFeature> features = parcels(context, 5000, min_area, max_area, log_areas);
    test::MemoryRasterSource<std::int16_t> values("v", Grid<bounded_extent>(Box{0, 0, side, side}, 1, 1), classes(),
                                                 std::int16_t(-1));
    std::vector<std::unique_ptr<Operation>> ops;
    for (const char* stat : {"count", "mean", "majority"}) ops.push_back(create_operation(stat, stat, &values, nullptr, {}));

    for (auto _ : state) {
        VectorSource source(features);
        DiscardingWriter writer;
        std::unique_ptr<Processor> p;
        if (state.range(0) == 0) {
            p = std::make_unique<FeatureSequentialProcessor>(source, writer);
        } else {
            p = std::make_unique<RasterSequentialProcessor>(source, writer);
        }
        p->add_col("id");
        for (const auto& op : ops) p->add_operation(*op);
        p->process();
        benchmark::DoNotOptimize(writer.written);
    }
    state.counters["per_feature"] = benchmark::Counter(double(features.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                                      benchmark::Counter::kInvert);
}

void BM_Parcels(benchmark::State& state) { run_parcels(state, 5, 200); }
BENCHMARK(BM_Parcels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The sizes of the files job's parcels: its engine share, without the file reads and Python.
void BM_LogParcels(benchmark::State& state) { run_parcels(state, 5, 200, true); }
BENCHMARK(BM_LogParcels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Parcels of at most two cells: the cost per feature is nearly all the fixed cost of a feature.
void BM_TinyParcels(benchmark::State& state) { run_parcels(state, 0.05, 2); }
BENCHMARK(BM_TinyParcels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zonix
