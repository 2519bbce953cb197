#pragma once

#include <cstddef>
#include <vector>

namespace zonix {

// Quantiles of (value, weight) pairs by linear interpolation, with each value's share of the
// interval stretched by its weight. Equal weights give the closest-ranks interpolation at
// position (n - 1) * q of the sorted values.
class WeightedQuantiles {
public:
    // Appends one pair. Throws std::runtime_error for a negative, infinite or NaN weight, or a
    // NaN value (it has no place in the order).
    void add(double x, double w);

    // Where the q-quantile lies among the pairs sorted by value, pairs of equal value in the
    // order they were added: at pair `lower` when `upper` == `lower`, else between pair `lower`
    // and pair `upper` (= lower + 1), `offset` / `span` of the way (0 < offset <= span).
    struct Position {
        std::size_t lower;
        std::size_t upper;
        double offset;
        double span;
    };

    // The q-quantile, 0 <= q <= 1. Throws std::runtime_error "Quantile must be between 0 and 1."
    // for q outside that range or not finite (checked first), and for an object without pairs.
    // Sorts on the first call after an add; later calls only search.
    double quantile(double q);

    // The position of the q-quantile, for callers that interpolate values a double does not
    // hold; the same checks and the same search as quantile().
    Position locate(double q);

private:
    struct Element {
        double x;    // the value
        double w;    // its weight
        double cum;  // weight up to and including this element, once sorted
        double s;    // interpolation position, once sorted
    };

    void prepare();

    std::vector<Element> elems_;
    double sum_w_ = 0.0;
    bool ready_ = false;
};

}  // namespace zonix
