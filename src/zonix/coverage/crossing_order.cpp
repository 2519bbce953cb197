#include "zonix/coverage/crossing_order.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace zonix {
namespace {

// Error-free transformations: s + e is exactly a + b, p + e exactly a * b (Dekker's product,
// which needs no fused multiply-add; the build's -ffp-contract=off keeps the compiler from
// making one).
void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

void split(double a, double& hi, double& lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

void two_product(double a, double b, double& p, double& e) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// An exact sum of doubles held as non-overlapping components of increasing magnitude, zeros
// left out; its sign is the sign of its largest component.
class Expansion {
public:
    void add(double x) {
        int m = 0;
        double q = x;
        for (int i = 0; i < n_; ++i) {
            double s, e;
            two_sum(q, c_[i], s, e);
            if (e != 0) c_[m++] = e;
            q = s;
        }
        if (q != 0) c_[m++] = q;
        n_ = m;
    }

    void add_product(double a, double b) {
        double p, e;
        two_product(a, b, p, e);
        add(e);
        add(p);
    }

    int size() const { return n_; }
    double operator[](int i) const { return c_[i]; }
    int sign() const { return n_ == 0 ? 0 : (c_[n_ - 1] > 0 ? 1 : -1); }

private:
    // Each add grows the expansion by one component at most; the determinant below adds 96.
    double c_[104] = {};
    int n_ = 0;
};

// A place along the line u = at as the exact quotient num / den (den > 0 or < 0, never 0).
struct Quotient {
    Expansion num;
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
    Expansion det;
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
