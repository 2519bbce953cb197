#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zonix/operations/operation.h"
#include "zonix/raster/raster_source.h"

namespace zonix {

// Turns stat descriptors into operations, in descriptor order. A descriptor that names its
// rasters ("mean(dem)", "weighted_mean(dem,pop)") gives one operation over the sources of those
// names, weights looked up in `weights` before `rasters`; its field is the given name or
// "<values>_<stat>". A descriptor without raster names gives one operation per band: the two
// lists are paired band by band, a single-entry list serving every band of the other; fields are
// "<stat>" for one band, else "<values>_<stat>" ("<values>_<weights>_<stat>" for weighted stats).
// The sources are not owned. Every failure is a std::runtime_error (the parser's and factory's
// messages included); nothing is returned then. Null list entries are rejected. A StatError
// (errors.h) leaves with descriptor() set to the descriptor being built: UnknownRasterError for
// a raster name not given, BandCountError for lists that cannot be paired, MissingWeightsError
// for a weighted stat without weights, UnknownStatError from the factory.
std::vector<std::unique_ptr<Operation>> prepare_operations(const std::vector<std::string>& descriptors,
                                                           const std::vector<RasterSource*>& rasters,
                                                           const std::vector<RasterSource*>& weights);

}  // namespace zonix
