/*
 * Generates the float accumulator's member code, which users of the header link against.
 */
#include "zonix/stats/stats_accumulator_impl.h"

namespace zonix {

template class StatsAccumulator<float>;

}  // namespace zonix
