// Stat descriptors: parsed, turned into operations over two small rasters, and run on one
// polygon by the feature-sequential processor, so that the options reach the statistics.
// Failures must be the documented exceptions; anything else (a crash, a sanitizer report, an
// exception of another kind) is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zonix/operations/descriptor_parser.h"
#include "zonix/operations/prepare_operations.h"
#include "zonix/processing/feature_sequential_processor.h"
#include "test_sources.h"
#include "test_support.h"

using namespace zonix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Grid<bounded_extent> grid(Box{0, 0, 4, 4}, 1, 1);
    static test::MemoryRasterSource<float> dem("dem", grid, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                                               13, 14, 15, -1},
                                               -1.0f);
    static test::MemoryRasterSource<std::int32_t> pop("pop", grid, 3);
    static const GeomHolder polygon = read_wkt(test_context(), "POLYGON ((0.5 0.5, 3.2 0.7, 2.1 3.6, 0.5 0.5))");

    // Up to three descriptors separated by newlines.
    std::vector<std::string> descriptors(1);
    for (std::size_t k = 0; k < size; ++k) {
        if (data[k] == '\n' && descriptors.size() < 3) {
            descriptors.emplace_back();
        } else {
            descriptors.back().push_back(static_cast<char>(data[k]));
        }
    }
    for (const std::string& d : descriptors) {
        try {
            parse_stat_descriptor(d);
        } catch (const std::runtime_error&) {
        }
    }
    std::vector<std::unique_ptr<Operation>> ops;
    try {
        ops = prepare_operations(descriptors, {&dem, &pop}, {&pop});
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const std::invalid_argument&) {  // an option out of range, such as q=5
        return 0;
    }
    MapFeature f;
    f.set_geometry(polygon.get());
    std::vector<MapFeature> features;
    features.push_back(std::move(f));
    test::VectorFeatureSource source(std::move(features));
    test::RecordingWriter writer;
    FeatureSequentialProcessor processor(source, writer);
    try {
        for (const auto& op : ops) processor.add_operation(*op);
        processor.process();
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
