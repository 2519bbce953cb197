#include "zonix/stats/weighted_quantiles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace zonix {

void WeightedQuantiles::add(double x, double w) {
    if (w < 0) {
        throw std::runtime_error("Weighted quantile calculation does not support negative weights.");
    }
    if (!std::isfinite(w)) {
        throw std::runtime_error("Weighted quantile does not support non-finite weights.");
    }
    // A NaN value breaks the ordering the sort and the search rely on.
    if (std::isnan(x)) {
        throw std::runtime_error("Weighted quantile does not support NaN values.");
    }
    ready_ = false;
    elems_.push_back({x, w, 0.0, 0.0});
}

void WeightedQuantiles::prepare() {
    // Stable: values that convert to one double keep the order they were added in, which a caller
    // holding the exact values relies on.
    std::stable_sort(elems_.begin(), elems_.end(), [](const Element& a, const Element& b) { return a.x < b.x; });

    const double n_minus_1 = static_cast<double>(elems_.size() - 1);
    sum_w_ = 0.0;
    for (std::size_t i = 0; i < elems_.size(); ++i) {
        Element& e = elems_[i];
        sum_w_ += e.w;
        if (i == 0) {
            e.cum = e.w;
            e.s = 0.0;
        } else {
            e.cum = elems_[i - 1].cum + e.w;
            e.s = n_minus_1 * elems_[i - 1].cum + static_cast<double>(i) * e.w;
        }
    }
    ready_ = true;
}

WeightedQuantiles::Position WeightedQuantiles::locate(double q) {
    if (!std::isfinite(q) || q < 0 || q > 1) {
        throw std::runtime_error("Quantile must be between 0 and 1.");
    }
    if (elems_.empty()) {
        throw std::runtime_error("Weighted quantile of no values.");
    }
    if (!ready_) {
        prepare();
    }

    const double t = (static_cast<double>(elems_.size() - 1) * sum_w_) * q;
    const auto it = std::upper_bound(elems_.begin(), elems_.end(), t,
                                     [](double value, const Element& e) { return value < e.s; });
    if (it == elems_.end()) {
        const std::size_t last = elems_.size() - 1;
        return {last, last, 0.0, 0.0};
    }
    // s(0) = 0 <= t, so the first element is never the one found.
    const std::size_t upper = static_cast<std::size_t>(it - elems_.begin());
    const Element& hi = *it;
    const Element& lo = *(it - 1);
    // Exactly on the lower position the answer is the lower value; interpolating would give the
    // same for finite values, but NaN when the gap to the next value is infinite.
    if (t == lo.s) {
        return {upper - 1, upper - 1, 0.0, 0.0};
    }
    return {upper - 1, upper, t - lo.s, hi.s - lo.s};
}

double WeightedQuantiles::quantile(double q) {
    const Position p = locate(q);
    const Element& lo = elems_[p.lower];
    if (p.upper == p.lower) {
        return lo.x;
    }
    const Element& hi = elems_[p.upper];
    return ((hi.x - lo.x) * p.offset) / p.span + lo.x;
}

}  // namespace zonix
