#pragma once

#include <cstddef>
#include <vector>

namespace zonix {

// Error-free transformations: s + e is exactly a + b, p + e exactly a * b (Dekker's product,
// which needs |a|, |b| well below 2^996, where the split would overflow, and no fused
// multiply-add, which the build's -ffp-contract=off guarantees).
inline void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

inline void split(double a, double& hi, double& lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

inline void two_product(double a, double b, double& p, double& e) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// Adds x to the exact sum c[0, n) (non-overlapping components of increasing magnitude, zeros
// left out), in place; returns the new count, at most n + 1.
inline int grow_expansion(double* c, int n, double x) {
    int m = 0;
    double q = x;
    for (int i = 0; i < n; ++i) {
        double s, e;
        two_sum(q, c[i], s, e);
        if (e != 0) c[m++] = e;
        q = s;
    }
    if (q != 0) c[m++] = q;
    return m;
}

// An exact sum of doubles held as non-overlapping components of increasing magnitude, zeros
// left out. Each add grows it by one component at most, so `Capacity` adds always fit.
template <int Capacity>
class Expansion {
public:
    void add(double x) { n_ = grow_expansion(c_, n_, x); }

    void add_product(double a, double b) {
        double p, e;
        two_product(a, b, p, e);
        add(e);
        add(p);
    }

    int size() const { return n_; }
    double operator[](int i) const { return c_[i]; }

    // The sign of the exact sum: that of its largest component.
    int sign() const { return n_ == 0 ? 0 : (c_[n_ - 1] > 0 ? 1 : -1); }

    // Within one unit in the last place of the exact sum.
    double estimate() const {
        double s = 0;
        for (int i = 0; i < n_; ++i) s += c_[i];
        return s;
    }

private:
    double c_[Capacity] = {};
    int n_ = 0;
};

// The same for any number of adds; its room, once grown, is kept by clear().
class ExactSum {
public:
    void clear() { c_.clear(); }

    void add(double x) {
        c_.push_back(0);  // room for one more component
        c_.resize(static_cast<std::size_t>(grow_expansion(c_.data(), static_cast<int>(c_.size()) - 1, x)));
    }

    void add_product(double a, double b) {
        double p, e;
        two_product(a, b, p, e);
        add(e);
        add(p);
    }

    // a x b for an exact sum b.
    void add_product(double a, const ExactSum& b) {
        for (double x : b.c_) add_product(a, x);
    }

    int sign() const { return c_.empty() ? 0 : (c_.back() > 0 ? 1 : -1); }

    double estimate() const {
        double s = 0;
        for (double x : c_) s += x;
        return s;
    }

    const std::vector<double>& components() const { return c_; }

private:
    std::vector<double> c_;
};

}  // namespace zonix
