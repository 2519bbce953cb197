// The exact order of crossings along an axis-parallel line, against a reference in big-integer
// arithmetic, on generated crossings that rounding cannot tell apart: a second segment aimed at
// the first one's rounded crossing, segments sharing an end, a crossing against its own rounded
// value, and far from the origin. Fixed seeds.
#include "reference/crossing_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zonix {
namespace {

// A signed integer of any size, enough for products of three scaled doubles.
class BigInt {
public:
    BigInt() = default;
    // x * 2^shift, which must be an integer.
    BigInt(double x, int shift) {
        if (x == 0) return;
        negative_ = x < 0;
        int e = 0;
        const double m = std::frexp(std::abs(x), &e);
        std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
        int bits = e - 53 + shift;  // x * 2^shift = mantissa * 2^bits
        while (bits < 0) {
            EXPECT_EQ(mantissa & 1u, 0u) << "not an integer";
            mantissa >>= 1;
            ++bits;
        }
        digits_ = {static_cast<std::uint32_t>(mantissa), static_cast<std::uint32_t>(mantissa >> 32)};
        for (; bits >= 32; bits -= 32) digits_.insert(digits_.begin(), 0u);
        shift_left(bits);
        trim();
    }

    int sign() const { return digits_.empty() ? 0 : (negative_ ? -1 : 1); }

    friend BigInt operator*(const BigInt& a, const BigInt& b) {
        BigInt r;
        if (a.digits_.empty() || b.digits_.empty()) return r;
        r.digits_.assign(a.digits_.size() + b.digits_.size(), 0u);
        for (std::size_t i = 0; i < a.digits_.size(); ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < b.digits_.size(); ++j) {
                const std::uint64_t t = std::uint64_t{a.digits_[i]} * b.digits_[j] + r.digits_[i + j] + carry;
                r.digits_[i + j] = static_cast<std::uint32_t>(t);
                carry = t >> 32;
            }
            r.digits_[i + b.digits_.size()] = static_cast<std::uint32_t>(carry);
        }
        r.negative_ = a.negative_ != b.negative_;
        r.trim();
        return r;
    }

    friend BigInt operator-(const BigInt& a) {
        BigInt r = a;
        if (!r.digits_.empty()) r.negative_ = !r.negative_;
        return r;
    }

    friend BigInt operator+(const BigInt& a, const BigInt& b) {
        if (a.negative_ == b.negative_) {
            BigInt r = add_magnitudes(a, b);
            r.negative_ = a.negative_ && !r.digits_.empty();
            return r;
        }
        // Opposite signs: the larger magnitude minus the smaller.
        const bool a_larger = compare_magnitudes(a, b) >= 0;
        BigInt r = subtract_magnitudes(a_larger ? a : b, a_larger ? b : a);
        r.negative_ = (a_larger ? a.negative_ : b.negative_) && !r.digits_.empty();
        return r;
    }
    friend BigInt operator-(const BigInt& a, const BigInt& b) { return a + (-b); }

private:
    void shift_left(int bits) {
        if (bits == 0) return;
        std::uint32_t carry = 0;
        for (std::uint32_t& d : digits_) {
            const std::uint32_t next = d >> (32 - bits);
            d = (d << bits) | carry;
            carry = next;
        }
        if (carry != 0) digits_.push_back(carry);
    }
    void trim() {
        while (!digits_.empty() && digits_.back() == 0) digits_.pop_back();
        if (digits_.empty()) negative_ = false;
    }
    static int compare_magnitudes(const BigInt& a, const BigInt& b) {
        if (a.digits_.size() != b.digits_.size()) return a.digits_.size() < b.digits_.size() ? -1 : 1;
        for (std::size_t i = a.digits_.size(); i-- > 0;) {
            if (a.digits_[i] != b.digits_[i]) return a.digits_[i] < b.digits_[i] ? -1 : 1;
        }
        return 0;
    }
    static BigInt add_magnitudes(const BigInt& a, const BigInt& b) {
        BigInt r;
        r.digits_.assign(std::max(a.digits_.size(), b.digits_.size()) + 1, 0u);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i + 1 < r.digits_.size(); ++i) {
            const std::uint64_t t = carry + (i < a.digits_.size() ? a.digits_[i] : 0u) + (i < b.digits_.size() ? b.digits_[i] : 0u);
            r.digits_[i] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        r.digits_.back() = static_cast<std::uint32_t>(carry);
        r.trim();
        return r;
    }
    static BigInt subtract_magnitudes(const BigInt& a, const BigInt& b) {  // |a| >= |b|
        BigInt r;
        r.digits_ = a.digits_;
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < r.digits_.size(); ++i) {
            std::int64_t t = std::int64_t{r.digits_[i]} - borrow - (i < b.digits_.size() ? b.digits_[i] : 0u);
            borrow = t < 0 ? 1 : 0;
            if (t < 0) t += std::int64_t{1} << 32;
            r.digits_[i] = static_cast<std::uint32_t>(t);
        }
        r.trim();
        return r;
    }

    std::vector<std::uint32_t> digits_;  // least significant first
    bool negative_ = false;
};

// The order of the two places along the line, in integers: every double scaled by one power of
// two that makes them all integers, each place the quotient N / d as in the comparison itself.
int reference(bool vertical, double at, const LinePoint& a, const LinePoint& b) {
    int lowest = 0;
    std::vector<double> all = {at, a.from.x, a.from.y, a.to.x, a.to.y, b.from.x, b.from.y, b.to.x, b.to.y};
    for (const double v : all) {
        if (v == 0) continue;
        int e = 0;
        std::frexp(v, &e);
        lowest = std::min(lowest, e - 53);
    }
    const int shift = -lowest;
    const auto quotient = [&](const LinePoint& p, BigInt& n, BigInt& d) {
        const double pu = vertical ? p.from.x : p.from.y, pv = vertical ? p.from.y : p.from.x;
        if (!p.crossing) {
            n = BigInt(pv, shift);
            d = BigInt(1, 0);
            return;
        }
        const double qu = vertical ? p.to.x : p.to.y, qv = vertical ? p.to.y : p.to.x;
        d = BigInt(qu, shift) - BigInt(pu, shift);
        n = BigInt(pv, shift) * d + (BigInt(at, shift) - BigInt(pu, shift)) * (BigInt(qv, shift) - BigInt(pv, shift));
    };
    BigInt na, da, nb, db;
    quotient(a, na, da);
    quotient(b, nb, db);
    return (na * db - nb * da).sign() * da.sign() * db.sign();
}

// The crossing as plain double arithmetic computes it, from the segment's first end.
double rounded_place(bool vertical, double at, const LinePoint& p) {
    if (!p.crossing) return vertical ? p.from.y : p.from.x;
    const double pu = vertical ? p.from.x : p.from.y, pv = vertical ? p.from.y : p.from.x;
    const double qu = vertical ? p.to.x : p.to.y, qv = vertical ? p.to.y : p.to.x;
    return pv + (at - pu) * ((qv - pv) / (qu - pu));
}

TEST(CompareOnLine, MatchesExactArithmeticWhereRoundingCannotTell) {
    struct Frame {
        const char* name;
        double origin;
        double span;
    };
    const Frame frames[] = {{"near the origin", 0, 10}, {"far from the origin", 1e7, 30}, {"tiny", 1e-3, 1e-5}};
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        std::mt19937_64 rng(99);
        std::uniform_real_distribution<double> coordinate(f.origin - f.span, f.origin + f.span), stretch(1.2, 3);
        int rounding_wrong = 0, cases = 0;
        for (int k = 0; k < 3000; ++k) {
            const bool vertical = k % 2 == 0;
            const double at = coordinate(rng);
            const auto point = [&](double u, double v) { return vertical ? Coordinate{u, v} : Coordinate{v, u}; };
            const LinePoint a{point(at - std::abs(coordinate(rng) - f.origin) - f.span * 1e-3, coordinate(rng)),
                              point(at + std::abs(coordinate(rng) - f.origin) + f.span * 1e-3, coordinate(rng)), true};
            const double va = rounded_place(vertical, at, a);
            // Aimed at a's rounded crossing from elsewhere, or from a's own end, or a's end
            // turned around; and a's rounded crossing itself as an exact point.
            const Coordinate start = point(at - std::abs(coordinate(rng) - f.origin) - f.span * 1e-3, coordinate(rng));
            const Coordinate aim = point(at, va);
            const double s = stretch(rng);
            const auto beyond = [&](const Coordinate& p) {
                return Coordinate{p.x + s * (aim.x - p.x), p.y + s * (aim.y - p.y)};
            };
            const LinePoint others[] = {
                {start, beyond(start), true},
                {a.from, beyond(a.from), true},
                {a.to, a.from, true},
                {aim, aim, false},
            };
            for (const LinePoint& b : others) {
                const int expected = reference(vertical, at, a, b);
                ASSERT_EQ(compare_on_line(vertical, at, a, b), expected) << k;
                ASSERT_EQ(compare_on_line(vertical, at, b, a), -expected) << k;
                const double vb = rounded_place(vertical, at, b);
                rounding_wrong += (va < vb ? -1 : (va > vb ? 1 : 0)) != expected;
                ++cases;
            }
        }
        // The cases are the hard ones: plain arithmetic orders a good share of them wrongly.
        EXPECT_GT(rounding_wrong, cases / 20);
    }
}

}  // namespace
}  // namespace zonix
