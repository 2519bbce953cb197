#include "zonix/stats/step_sweep.h"

#include <cstddef>
#include <cstdint>

#include "zonix/raster/raster.h"

namespace zonix {
namespace {

// Steps swept together: their totals are independent chains of additions, which a core runs
// side by side, while the cells' offsets, fractions and weights are loaded once for all of them.
constexpr std::size_t steps_together = 16;

// Steps [first, first + K) of the sweep. A cell without a value adds +0 to every total instead of
// being passed over: the totals start at +0 and only ever gain terms that the accumulator adds
// too, so none of them is ever -0, and x + +0 is x for every other x (NaN and infinities
// included). The totals are those of adding the counted cells alone.
template <typename T, bool Weighted, bool Nodata, bool Masked, std::size_t K>
void sweep_block(const StepPlanes<T>& p, std::size_t first, const StepCells& cells, StepTotals* totals) {
    const T* values[K];
    const std::int8_t* mask[K];
    double sum_c[K];
    double sum_vc[K];
    double sum_wc[K];
    double sum_vwc[K];
    for (std::size_t k = 0; k < K; ++k) {
        const auto s = static_cast<std::ptrdiff_t>(first + k);
        values[k] = p.values + s * p.step;
        mask[k] = Masked ? p.mask + s * p.mask_step : nullptr;
        sum_c[k] = sum_vc[k] = sum_wc[k] = sum_vwc[k] = 0.0;
    }
    const T nodata = p.nodata;
    for (std::size_t i = 0; i < cells.count; ++i) {
        const float fraction = cells.coverage[i];
        // As the accumulator: a cell counts only with a fraction > 0, the same at every step.
        if (!(fraction > 0)) continue;
        const double c = fraction;
        const double wc = Weighted ? cells.weighted[i] : 0.0;
        const std::int64_t offset = cells.offsets[i];
        const std::int64_t mask_offset = Masked ? cells.mask_offsets[i] : 0;
        for (std::size_t k = 0; k < K; ++k) {
            const T v = values[k][offset];
            const bool counts = AbstractRaster<T>::valid_cell(v, Nodata, nodata, !Masked || mask[k][mask_offset] != 0);
            const double vd = static_cast<double>(v);
            sum_c[k] += counts ? c : 0.0;
            sum_vc[k] += counts ? vd * c : 0.0;
            if constexpr (Weighted) {
                sum_wc[k] += counts ? wc : 0.0;
                sum_vwc[k] += counts ? vd * wc : 0.0;
            }
        }
    }
    for (std::size_t k = 0; k < K; ++k) totals[first + k] = StepTotals{sum_c[k], sum_wc[k], sum_vc[k], sum_vwc[k]};
}

template <typename T, bool Weighted, bool Nodata, bool Masked>
void sweep(const StepPlanes<T>& planes, std::size_t steps, const StepCells& cells, StepTotals* totals) {
    std::size_t first = 0;
    for (; first + steps_together <= steps; first += steps_together) {
        sweep_block<T, Weighted, Nodata, Masked, steps_together>(planes, first, cells, totals);
    }
    for (; first < steps; ++first) sweep_block<T, Weighted, Nodata, Masked, 1>(planes, first, cells, totals);
}

}  // namespace

template <typename T>
void sweep_steps(const StepPlanes<T>& planes, std::size_t steps, const StepCells& cells, StepTotals* totals) {
    using Sweep = void (*)(const StepPlanes<T>&, std::size_t, const StepCells&, StepTotals*);
    // Indexed by weighted, nodata test, mask.
    static constexpr Sweep sweeps[8] = {
        &sweep<T, false, false, false>, &sweep<T, false, false, true>, &sweep<T, false, true, false>,
        &sweep<T, false, true, true>,   &sweep<T, true, false, false>, &sweep<T, true, false, true>,
        &sweep<T, true, true, false>,   &sweep<T, true, true, true>,
    };
    const std::size_t index = (cells.weighted ? 4 : 0) + (planes.has_nodata ? 2 : 0) + (planes.mask ? 1 : 0);
    sweeps[index](planes, steps, cells, totals);
}

float step_result(StepStat stat, const StepTotals& t) {
    switch (stat) {
        case StepStat::count:
            return static_cast<float>(t.sum_c);
        case StepStat::sum:
            return static_cast<float>(t.sum_vc);
        case StepStat::mean:
            return static_cast<float>(t.sum_vc) / static_cast<float>(t.sum_c);
        case StepStat::weighted_sum:
            return static_cast<float>(t.sum_vwc);
        case StepStat::weighted_mean:
            return static_cast<float>(t.sum_vwc) / static_cast<float>(t.sum_wc);
    }
    return 0.0f;  // not reached: every stat is handled above
}

template void sweep_steps(const StepPlanes<type_at_t<0>>&, std::size_t, const StepCells&, StepTotals*);
template void sweep_steps(const StepPlanes<type_at_t<1>>&, std::size_t, const StepCells&, StepTotals*);
template void sweep_steps(const StepPlanes<type_at_t<2>>&, std::size_t, const StepCells&, StepTotals*);
template void sweep_steps(const StepPlanes<type_at_t<3>>&, std::size_t, const StepCells&, StepTotals*);
template void sweep_steps(const StepPlanes<type_at_t<4>>&, std::size_t, const StepCells&, StepTotals*);
template void sweep_steps(const StepPlanes<type_at_t<5>>&, std::size_t, const StepCells&, StepTotals*);
template void sweep_steps(const StepPlanes<type_at_t<6>>&, std::size_t, const StepCells&, StepTotals*);

}  // namespace zonix
