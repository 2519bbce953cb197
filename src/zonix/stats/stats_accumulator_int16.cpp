/*
 * Instantiates StatsAccumulator explicitly for std::int16_t, so its members are generated in this
 * translation unit.
 */
#include "zonix/stats/stats_accumulator_impl.h"

namespace zonix {

template class StatsAccumulator<std::int16_t>;

}  // namespace zonix
