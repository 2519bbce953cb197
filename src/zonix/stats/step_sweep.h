#pragma once

#include <cstddef>
#include <cstdint>

#include "zonix/raster/value_types.h"

namespace zonix {

// The cells of one feature, fixed for every step of a raster with a further dimension (time,
// band), in the order the accumulator meets them: where each lies in a step's plane, its
// covered fraction, and, when weighted, its weight times that fraction as the accumulator forms
// it (the weight as a double, NaN when missing, times the fraction widened to double).
struct StepCells {
    const std::int64_t* offsets = nullptr;       // elements from the start of a step's plane
    const std::int64_t* mask_offsets = nullptr;  // the same cells in the mask's plane, with a mask
    const float* coverage = nullptr;
    const double* weighted = nullptr;  // null: unweighted
    std::size_t count = 0;
};

// A step's plane and its validity: step s starts at values + s * step (elements); with a mask,
// its plane starts at mask + s * mask_step and a cell whose byte is 0 has no value.
template <typename T>
struct StepPlanes {
    const T* values = nullptr;
    std::ptrdiff_t step = 0;
    const std::int8_t* mask = nullptr;
    std::ptrdiff_t mask_step = 0;
    bool has_nodata = false;
    T nodata{};
};

// The accumulator's fixed-size totals of one step.
struct StepTotals {
    double sum_c = 0.0;
    double sum_wc = 0.0;
    double sum_vc = 0.0;
    double sum_vwc = 0.0;
};

// Totals of steps [0, steps) over `cells` into totals[0 .. steps), each equal, bit for bit, to
// what the accumulator's totals are after it is fed those cells of that step alone: the same
// cells counted (covered fraction > 0 and a valid value), the same terms added in the same
// order. Steps are swept several at a time, one running total each, so the additions of a step
// never wait on another's. Unweighted cells leave sum_wc and sum_vwc 0.
template <typename T>
void sweep_steps(const StepPlanes<T>& planes, std::size_t steps, const StepCells& cells, StepTotals* totals);

// The scalar statistics of step totals, as StatsAccumulator computes them from its own.
enum class StepStat { count, sum, mean, weighted_sum, weighted_mean };
float step_result(StepStat stat, const StepTotals& totals);

static_assert(ValueTypes::size == 7, "one instantiation per value type");
extern template void sweep_steps(const StepPlanes<type_at_t<0>>&, std::size_t, const StepCells&, StepTotals*);
extern template void sweep_steps(const StepPlanes<type_at_t<1>>&, std::size_t, const StepCells&, StepTotals*);
extern template void sweep_steps(const StepPlanes<type_at_t<2>>&, std::size_t, const StepCells&, StepTotals*);
extern template void sweep_steps(const StepPlanes<type_at_t<3>>&, std::size_t, const StepCells&, StepTotals*);
extern template void sweep_steps(const StepPlanes<type_at_t<4>>&, std::size_t, const StepCells&, StepTotals*);
extern template void sweep_steps(const StepPlanes<type_at_t<5>>&, std::size_t, const StepCells&, StepTotals*);
extern template void sweep_steps(const StepPlanes<type_at_t<6>>&, std::size_t, const StepCells&, StepTotals*);

}  // namespace zonix
