#include "reference/crossing_order.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "zonix/coverage/expansion.h"

namespace zonix {
namespace {

// A place along the line u = at as the exact quotient num / den (den > 0 or < 0, never 0).
struct Quotient {
    Expansion<16> num;  // six products
    double den_hi = 1;
    double den_lo = 0;
};

// Coordinates mapped so that u runs across the line and v along it.
struct UV {
    double u;
    double v;
};

UV uv(const Coordinate& c, bool vertical) { return vertical ? UV{c.x, c.y} : UV{c.y, c.x}; }

// v of the line through p and q at u = at: (p.v (q.u - p.u) + (at - p.u)(q.v - p.v)) / (q.u - p.u),
// every difference split into its rounded value and its exact error first.
Quotient place(const LinePoint& point, bool vertical, double at, int su, int sv) {
    Quotient r;
    const UV p = uv(point.from, vertical);
    const double pu = std::ldexp(p.u, su), pv = std::ldexp(p.v, sv);
    if (!point.crossing) {
        r.num.add(pv);
        return r;
    }
    const UV q = uv(point.to, vertical);
    const double qu = std::ldexp(q.u, su), qv = std::ldexp(q.v, sv), a = std::ldexp(at, su);
    double wh, wl, ch, cl;
    two_sum(qu, -pu, r.den_hi, r.den_lo);
    two_sum(a, -pu, wh, wl);
    two_sum(qv, -pv, ch, cl);
    r.num.add_product(pv, r.den_hi);
    r.num.add_product(pv, r.den_lo);
    r.num.add_product(wh, ch);
    r.num.add_product(wh, cl);
    r.num.add_product(wl, ch);
    r.num.add_product(wl, cl);
    return r;
}

int exponent_of(double x, int e) {
    if (x == 0) return e;
    int k = 0;
    std::frexp(x, &k);
    return std::max(e, k);
}

}  // namespace

int compare_on_line(bool vertical, double at, const LinePoint& a, const LinePoint& b) {
    if (!a.crossing && !b.crossing) {
        const double va = uv(a.from, vertical).v, vb = uv(b.from, vertical).v;
        return va < vb ? -1 : (va > vb ? 1 : 0);
    }
    // Each axis scaled by a power of two so that its largest magnitude is below 1: the products
    // then stay in range, and scaling by powers of two changes no sign.
    int eu = exponent_of(at, INT_MIN), ev = INT_MIN;
    for (const LinePoint* p : {&a, &b}) {
        const UV f = uv(p->from, vertical);
        const UV t = uv(p->to, vertical);
        eu = exponent_of(f.u, eu);
        ev = exponent_of(f.v, ev);
        if (p->crossing) {
            eu = exponent_of(t.u, eu);
            ev = exponent_of(t.v, ev);
        }
    }
    const int su = eu == INT_MIN ? 0 : -eu;
    const int sv = ev == INT_MIN ? 0 : -ev;
    const Quotient qa = place(a, vertical, at, su, sv);
    const Quotient qb = place(b, vertical, at, su, sv);

    // sign(na / da - nb / db) = sign(na db - nb da) sign(da) sign(db).
    // Up to 48 products of two components.
    Expansion<96> det;
    for (int i = 0; i < qa.num.size(); ++i) {
        det.add_product(qa.num[i], qb.den_hi);
        if (qb.den_lo != 0) det.add_product(qa.num[i], qb.den_lo);
    }
    for (int i = 0; i < qb.num.size(); ++i) {
        det.add_product(-qb.num[i], qa.den_hi);
        if (qa.den_lo != 0) det.add_product(-qb.num[i], qa.den_lo);
    }
    const int den_sign = (qa.den_hi > 0) == (qb.den_hi > 0) ? 1 : -1;
    return det.sign() * den_sign;
}

}  // namespace zonix
