/*
 * Resolves each descriptor's rasters and has the factory build its operations, appended to one
 * list in turn. A descriptor that names a raster goes to add_named, which searches tables keyed by
 * source name; the others go to add_per_band, which pairs the two lists by index. Both rely on
 * lists already checked for null. The finished operations sit in a local vector of unique_ptr, so
 * an exception partway destroys those already built.
 */
#include "zonix/operations/prepare_operations.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "zonix/operations/descriptor_parser.h"
#include "zonix/operations/errors.h"
#include "zonix/operations/stat_table.h"

namespace zonix {
namespace {

using SourceTable = std::unordered_map<std::string, RasterSource*>;

// A later source replaces an earlier one of the same name.
void add_sources(SourceTable& table, const std::vector<RasterSource*>& sources) {
    for (RasterSource* source : sources) {
        table[source->name()] = source;
    }
}

// Has to run before the descriptors are handled, because the helpers call name() on list entries
// without testing them.
void reject_null(const std::vector<RasterSource*>& sources, const char* list) {
    if (std::find(sources.begin(), sources.end(), nullptr) != sources.end()) {
        throw std::runtime_error(std::string("Null raster source in ") + list + " list.");
    }
}

RasterSource* find_source(const SourceTable& table, const std::string& name, const std::string& stat) {
    const auto it = table.find(name);
    if (it == table.end()) {
        throw UnknownRasterError(name, stat);
    }
    return it->second;
}

void add_named(const StatDescriptor& d, const std::vector<RasterSource*>& rasters,
               const std::vector<RasterSource*>& weights, std::vector<std::unique_ptr<Operation>>& out) {
    SourceTable value_table;
    add_sources(value_table, rasters);
    // Starting from a copy of the values table lets a weight be named from either list; when both
    // hold the name, the entry from weights overwrites the other.
    SourceTable weight_table = value_table;
    add_sources(weight_table, weights);

    RasterSource* values = find_source(value_table, d.values, d.stat);
    RasterSource* weight = d.weights.empty() ? nullptr : find_source(weight_table, d.weights, d.stat);
    std::string name = d.name.empty() ? values->name() + "_" + d.stat : d.name;
    out.push_back(create_operation(d.stat, std::move(name), values, weight, d.args));
}

void add_per_band(const StatDescriptor& d, const std::vector<RasterSource*>& rasters,
                  const std::vector<RasterSource*>& weights, std::vector<std::unique_ptr<Operation>>& out) {
    const std::size_t nv = rasters.size();
    const std::size_t nw = weights.size();
    const bool multi_band = nv > 1 || nw > 1;
    if (nv > 1 && nw > 1 && nv != nw) {
        throw BandCountError(d.stat, nv, nw);
    }
    // The counts are now equal, or one of them is at most 1. With three values and one weight,
    // count is 3 and i % nw is 0 each time, so weights[0] is paired with rasters 0, 1 and 2.
    const std::size_t count = std::max(nv, nw);
    if (count == 0) {
        return;
    }
    // Weights alone cannot make a band: there is no values raster to pair them with.
    if (nv == 0) {
        throw std::runtime_error("No value rasters specified for stat: " + d.stat);
    }
    const StatInfo* info = find_stat_info(d.stat);
    // An unknown stat is refused by the factory below.
    const bool weighted_stat = info != nullptr && info->needs_weights;
    for (std::size_t i = 0; i < count; ++i) {
        RasterSource* values = rasters[i % nv];
        RasterSource* weight = nw > 0 ? weights[i % nw] : nullptr;
        std::string name;
        if (!multi_band) {
            name = d.stat;
        } else if (weighted_stat) {
            // Tested here rather than left to the constructor, since the name built next
            // dereferences weight.
            if (weight == nullptr) {
                throw MissingWeightsError::for_band(d.stat);
            }
            name = values->name() + "_" + weight->name() + "_" + d.stat;
        } else {
            name = values->name() + "_" + d.stat;
        }
        // d.args is copied for each band, as a constructor may erase the options it reads.
        out.push_back(create_operation(d.stat, std::move(name), values, weight, d.args));
    }
}

}  // namespace

std::vector<std::unique_ptr<Operation>> prepare_operations(const std::vector<std::string>& descriptors,
                                                           const std::vector<RasterSource*>& rasters,
                                                           const std::vector<RasterSource*>& weights) {
    reject_null(rasters, "values raster");
    reject_null(weights, "weights raster");
    std::vector<std::unique_ptr<Operation>> operations;
    for (const std::string& descriptor : descriptors) {
        const StatDescriptor d = parse_stat_descriptor(descriptor);
        try {
            if (!d.values.empty() || !d.weights.empty()) {
                add_named(d, rasters, weights, operations);
            } else {
                add_per_band(d, rasters, weights, operations);
            }
        } catch (StatError& e) {
            // The exception is changed through a reference and the bare throw passes on the same
            // object, so its derived type survives.
            e.set_descriptor(descriptor);
            throw;
        }
    }
    return operations;
}

}  // namespace zonix
