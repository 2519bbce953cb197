#include "zonix/coverage/far_clip.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>

#include "zonix/coverage/expansion.h"

namespace zonix {
namespace {

int exponent_of(double x, int e) {
    if (x == 0) return e;
    int k = 0;
    std::frexp(x, &k);
    return std::max(e, k);
}

Coordinate clamped(const Coordinate& c, const Box& box) {
    return {std::min(box.xmax, std::max(box.xmin, c.x)), std::min(box.ymax, std::max(box.ymin, c.y))};
}

bool strictly_between(double v, double a, double b) { return std::min(a, b) < v && v < std::max(a, b); }

// Number of clip-box lines strictly between the ends of a segment: where its path turns.
int turns(const Coordinate& a, const Coordinate& b, const Box& box) {
    return strictly_between(box.xmin, a.x, b.x) + strictly_between(box.xmax, a.x, b.x) +
           strictly_between(box.ymin, a.y, b.y) + strictly_between(box.ymax, a.y, b.y);
}

}  // namespace

Box far_clip_box(const Box& frame) {
    const double margin = std::max(frame.xmax - frame.xmin, frame.ymax - frame.ymin);
    return {frame.xmin - margin, frame.ymin - margin, frame.xmax + margin, frame.ymax + margin};
}

bool reaches_beyond(const std::vector<Coordinate>& coords, const Box& box) {
    bool beyond = false;
    for (const Coordinate& c : coords) beyond |= !box.contains(c);
    return beyond;
}

double line_value_at(double au, double av, double bu, double bv, double u) {
    // v = (av (bu - u) + bv (u - au)) / (bu - au). Scaling each axis by a power of two keeps every
    // product in range and changes nothing else; the numerator is then exact, and the division
    // is refined once with its exact remainder.
    const int eu = exponent_of(u, exponent_of(bu, exponent_of(au, INT_MIN)));
    const int ev = exponent_of(bv, exponent_of(av, INT_MIN));
    if (ev == INT_MIN) return 0;  // both ends at v = 0
    const double a_u = std::ldexp(au, -eu), b_u = std::ldexp(bu, -eu), s_u = std::ldexp(u, -eu);
    const double a_v = std::ldexp(av, -ev), b_v = std::ldexp(bv, -ev);

    double ph, pl, qh, ql, dh, dl;
    two_sum(b_u, -s_u, ph, pl);
    two_sum(s_u, -a_u, qh, ql);
    two_sum(b_u, -a_u, dh, dl);
    // line_value_at adds 12 terms.
    Expansion<16> n;
    n.add_product(a_v, ph);
    n.add_product(a_v, pl);
    n.add_product(b_v, qh);
    n.add_product(b_v, ql);

    const double q1 = n.estimate() / dh;
    n.add_product(-q1, dh);
    n.add_product(-q1, dl);
    const double q2 = n.estimate() / dh;
    return std::ldexp(q1 + q2, ev);
}

void clip_to_box(const std::vector<Coordinate>& coords, const Box& box, std::vector<Coordinate>& out) {
    out.clear();
    if (coords.empty()) return;
    std::size_t bound = coords.size();
    for (std::size_t k = 1; k < coords.size(); ++k) bound += static_cast<std::size_t>(turns(coords[k - 1], coords[k], box));
    out.reserve(bound);

    const auto push = [&out](const Coordinate& c) {
        if (out.empty() || out.back() != c) out.push_back(c);
    };
    push(clamped(coords[0], box));
    for (std::size_t k = 1; k < coords.size(); ++k) {
        const Coordinate& a = coords[k - 1];
        const Coordinate& b = coords[k];
        if (box.contains(a) && box.contains(b)) {
            push(b);
            continue;
        }
        Coordinate cross[4];
        int m = 0;
        for (const double x : {box.xmin, box.xmax}) {
            if (strictly_between(x, a.x, b.x)) cross[m++] = {x, line_value_at(a.x, a.y, b.x, b.y, x)};
        }
        for (const double y : {box.ymin, box.ymax}) {
            if (strictly_between(y, a.y, b.y)) cross[m++] = {line_value_at(a.y, a.x, b.y, b.x, y), y};
        }
        // In order along the segment, told by its longer axis (halved: the difference of two
        // doubles may overflow), on which the points are furthest apart.
        const bool by_x = std::abs(b.x * 0.5 - a.x * 0.5) >= std::abs(b.y * 0.5 - a.y * 0.5);
        const bool rising = by_x ? b.x > a.x : b.y > a.y;
        const auto before = [by_x, rising](const Coordinate& p, const Coordinate& q) {
            const double u = by_x ? p.x : p.y;
            const double v = by_x ? q.x : q.y;
            return rising ? u < v : u > v;
        };
        for (int i = 1; i < m; ++i) {
            for (int j = i; j > 0 && before(cross[j], cross[j - 1]); --j) std::swap(cross[j], cross[j - 1]);
        }
        for (int i = 0; i < m; ++i) push(clamped(cross[i], box));
        push(clamped(b, box));
    }
}

int ring_orientation(const std::vector<Coordinate>& ring) {
    const std::size_t n = ring.size();
    if (n < 4) return 0;
    // Twice the signed area, from the first vertex; each term is off by at most 3 units of
    // rounding and the sum by one more per term, so a sum beyond (n + 4) eps times the sum of
    // the terms' magnitudes has its sign.
    const double x0 = ring[0].x;
    double sum = 0;
    double magnitude = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double t = (ring[i].x - x0) * (ring[i + 1].y - ring[i - 1].y);
        sum += t;
        magnitude += std::abs(t);
    }
    const double bound = static_cast<double>(n + 4) * DBL_EPSILON * magnitude;
    if (sum > bound) return 1;
    if (sum < -bound) return -1;
    return 0;
}

}  // namespace zonix
