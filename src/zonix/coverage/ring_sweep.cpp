#include "zonix/coverage/ring_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zonix/coverage/cell_walk.h"
#include "zonix/coverage/expansion.h"

namespace zonix {
namespace {

// A double-double: hi + lo, |lo| at most half a unit of hi.
struct Exact {
    double hi = 0;
    double lo = 0;

    void add(double h, double l) {
        double s, e;
        two_sum(hi, h, s, e);
        e += lo + l;
        hi = s + e;
        lo = e - (hi - s);
    }
    double value() const { return hi + lo; }
};

constexpr double unit_roundoff = 0x1p-53;

// |the integer nearest to x| for an x within a few units of an integer winding number, inline
// where std::round is a library call.
inline double whole_turns(double x) {
    return std::abs(static_cast<double>(static_cast<std::int64_t>(x + (x < 0 ? -0.5 : 0.5))));
}

// Where a piece lies in its cell's closed box: through the interior, along the left side
// (vertical), or along another side. A visit that stays on the sides gives the cover of its
// pieces on the left side to the cell on the left, where they lie on the right side.
enum class Along { interior, left_side, other_side };

inline Along along(const Box& b, const Coordinate& p, const Coordinate& q) {
    const bool vertical_side = p.x == q.x && (p.x == b.xmin || p.x == b.xmax);
    const bool horizontal_side = p.y == q.y && (p.y == b.ymin || p.y == b.ymax);
    if (!(vertical_side | horizontal_side)) return Along::interior;
    return vertical_side && p.x == b.xmin ? Along::left_side : Along::other_side;
}

// What the visits of the ring to one cell add up to, merged in the order the ring made them:
// the covers exactly, twice the area towards the cell's right side, a bound of the area's
// rounding (area2 is within unit_roundoff x error of the exact sum of its pieces' terms), and
// whether some piece entered the interior.
struct CellSum {
    Exact cover;
    double area2 = 0;
    double error = 0;
    bool interior = false;
    bool touched = false;

    void merge(const Exact& c, double a2, double err, bool in) {
        cover.add(c.hi, c.lo);
        area2 += a2;
        error += err + std::abs(area2);
        interior |= in;
        touched = true;
    }
};

// One visit: its inner row and its column of the infinite grid (0: the outer column on the left,
// whose pieces only give covers).
struct Entry {
    std::uint32_t row;
    std::uint32_t col;
    bool interior;
    Exact cover;
    double area2;
    double error;
};

// Sums each visit of the ring to a cell of the inner rows, left outer column included (the other
// outer cells tell nothing about the inner cells), and hands it to the sink.
template <typename Sink>
class RingSums {
public:
    RingSums(const CellEdges& edges, Sink sink) : rows_(edges.rows()), cols_(edges.cols()), sink_(sink) {}

    void enter(std::size_t i, std::size_t j, const Box& box, const Coordinate& at) {
        kept_ = i > 0 && i + 1 < rows_ && j + 1 < cols_;
        i_ = i;
        j_ = j;
        box_ = box;
        entry_y_ = at.y;
        area2_ = 0;
        error_ = 0;
        interior_ = false;
        left_ = Exact{};
    }

    void piece(const Coordinate& p, const Coordinate& q) {
        if (!kept_ || j_ == 0) return;
        // Both distances are >= 0: the term is within 4 roundings of its exact value, and each
        // sum within one of the exact sum of what it adds. Pieces along the other sides add 0.
        const double term = (q.y - p.y) * ((box_.xmax - p.x) + (box_.xmax - q.x));
        area2_ += term;
        error_ += 5 * std::abs(term) + std::abs(area2_);
        const Along a = along(box_, p, q);
        if (a == Along::interior) {
            interior_ = true;
        } else if (a == Along::left_side) {
            double h, l;
            two_sum(q.y, -p.y, h, l);
            left_.add(h, l);
        }
    }

    const Sink& sink() const { return sink_; }

    void leave(const Coordinate& at) {
        if (!kept_) return;
        // The pieces of one visit are a chain from its entry to its exit: their covers add up to
        // the difference of the ends, exactly.
        Exact cover;
        two_sum(at.y, -entry_y_, cover.hi, cover.lo);
        const std::size_t row = i_ - 1;
        if (j_ == 0 || !interior_) {
            if (left_.hi != 0) {
                sink_.add(row, j_ - 1, left_, 0, 0, false);
                cover.add(-left_.hi, -left_.lo);
            }
            if (cover.hi != 0) sink_.add(row, j_, cover, 0, 0, false);
            return;
        }
        sink_.add(row, j_, cover, area2_, error_, true);
    }

private:
    std::size_t rows_;
    std::size_t cols_;
    Sink sink_;
    bool kept_ = false;
    std::size_t i_ = 0;
    std::size_t j_ = 0;
    Box box_;
    double entry_y_ = 0;
    double area2_ = 0;
    double error_ = 0;
    bool interior_ = false;
    Exact left_;
};

// Visits kept as a list, for rings whose grid is large next to their length: written at
// `count` into `entries`, whose size is its room, grown (rarely) when full.
struct EntrySink {
    std::vector<Entry>* entries;
    Entry* next;
    Entry* end;

    explicit EntrySink(std::vector<Entry>& e) : entries(&e), next(e.data()), end(e.data() + e.size()) {}

    void add(std::size_t row, std::size_t col, const Exact& cover, double area2, double error, bool interior) {
        if (next == end) grow();
        *next++ = {static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), interior, cover, area2, error};
    }
    std::size_t count() const { return static_cast<std::size_t>(next - entries->data()); }

private:
    [[gnu::noinline]] void grow() {
        const std::size_t n = count();
        entries->resize(std::max<std::size_t>(1024, 2 * entries->size()));
        next = entries->data() + n;
        end = entries->data() + entries->size();
    }
};

// Visits merged straight into a cell table of the inner rows and all columns but the last.
struct TableSink {
    CellSum* cells;
    std::size_t width;
    void add(std::size_t row, std::size_t col, const Exact& cover, double area2, double error, bool interior) {
        cells[row * width + col].merge(cover, area2, error, interior);
    }
};

// A cell whose value the double sums cannot give to float precision: its piece of the output,
// where it lies, and the covers left of it.
struct Doubtful {
    std::size_t piece;
    std::size_t key;  // inner row x columns + inner column
    Exact left;
};

// Turns the cell sums of each row, in column order, into the pieces of the table: the running
// sum of the covers left of a cell is its winding number times the row's height.
class RowSweep {
public:
    RowSweep(const CellEdges& edges, std::vector<RingPiece>& out, std::vector<Doubtful>& doubtful)
        : edges_(edges), cols_(edges.cols() - 2), out_(out), doubtful_(doubtful) {}

    // Inner row r.
    void begin_row(std::size_t r) {
        r_ = r;
        h_ = edges_.y(r + 1) - edges_.y(r + 2);
        left_ = Exact{};
        next_ = 0;
    }

    // The cell at column `col` of the infinite grid; columns in increasing order.
    void cell(std::size_t col, const CellSum& sum) {
        if (col > 0) {
            const std::size_t c = col - 1;
            gap(c);
            if (sum.interior) {
                const double w = edges_.x(col + 1) - edges_.x(col);
                const double across = w * left_.value();
                const double s = sum.area2 * 0.5 + across;
                // The width, the running sum's rounding, the product and the sum add four
                // roundings of `across` and one of the sum. Where that bound could move the value
                // by more than 2^-35 of it, rounding to float might go the wrong way.
                const double bound = unit_roundoff * (sum.error * 0.5 + 4 * std::abs(across) + 2 * std::abs(s));
                const double v = std::abs(s) / (h_ * w);
                if (!(bound <= 0x1p-35 * std::abs(s))) {
                    doubtful_.push_back({out_.size(), r_ * cols_ + c, left_});
                    out_.push_back({r_, c, c + 1, v});
                } else if (v != 0) {
                    out_.push_back({r_, c, c + 1, v});
                }
            } else {
                const double v = whole_turns(left_.value() / h_);
                if (v != 0) out_.push_back({r_, c, c + 1, v});
            }
            next_ = c + 1;
        }
        left_.add(sum.cover.hi, sum.cover.lo);
    }

    void end_row() { gap(cols_); }

private:
    // Cells not entered have the winding number the covers left of them give, rounded to the
    // integer it is.
    void gap(std::size_t to) {
        if (to <= next_) return;
        const double w = whole_turns(left_.value() / h_);
        if (w != 0) out_.push_back({r_, next_, to, w});
    }

    const CellEdges& edges_;
    std::size_t cols_;
    std::vector<RingPiece>& out_;
    std::vector<Doubtful>& doubtful_;
    std::size_t r_ = 0;
    double h_ = 0;
    Exact left_;  // covers of every piece left of the next cell
    std::size_t next_ = 0;  // the first inner column not yet given a value
};

// Twice each doubtful cell's area sum, exactly, from a second walk of the ring: the terms of
// its pieces as exact products of exact differences, as RingSums takes them.
class ExactAreas {
public:
    ExactAreas(const CellEdges& edges, const std::vector<Doubtful>& cells, std::vector<ExactSum>& sums)
        : rows_(edges.rows()), cols_(edges.cols()), cells_(cells), sums_(sums) {}

    void enter(std::size_t i, std::size_t j, const Box& box, const Coordinate&) {
        target_ = nullptr;
        if (i == 0 || i + 1 >= rows_ || j == 0 || j + 1 >= cols_) return;
        const std::size_t key = (i - 1) * (cols_ - 2) + (j - 1);
        const auto it = std::lower_bound(cells_.begin(), cells_.end(), key,
                                         [](const Doubtful& d, std::size_t k) { return d.key < k; });
        if (it == cells_.end() || it->key != key) return;
        target_ = &sums_[static_cast<std::size_t>(it - cells_.begin())];
        box_ = box;
        interior_ = false;
        left_.clear();
    }

    void piece(const Coordinate& p, const Coordinate& q) {
        if (target_ == nullptr) return;
        const Along a = along(box_, p, q);
        if (a == Along::other_side) return;  // exactly 0
        interior_ |= a == Along::interior;
        double rise[2], reach[4];
        two_sum(q.y, -p.y, rise[0], rise[1]);
        two_sum(box_.xmax, -p.x, reach[0], reach[1]);
        two_sum(box_.xmax, -q.x, reach[2], reach[3]);
        ExactSum& to = a == Along::interior ? *target_ : left_;
        for (const double r : rise) {
            for (const double x : reach) to.add_product(r, x);
        }
    }

    void leave(const Coordinate&) {
        // Pieces on the left side belong to the cell on the left unless the visit entered the
        // interior.
        if (target_ != nullptr && interior_) {
            for (const double x : left_.components()) target_->add(x);
        }
    }

private:
    std::size_t rows_;
    std::size_t cols_;
    const std::vector<Doubtful>& cells_;
    std::vector<ExactSum>& sums_;
    ExactSum* target_ = nullptr;
    Box box_;
    bool interior_ = false;
    ExactSum left_;
};

// Sorts a row's entries by column, keeping the walk's order among those of one cell, so that a
// cell sums its visits in the order the ring made them. `buffer` is scratch.
template <typename T, typename Key>
void stable_sort_by(T* first, std::size_t n, std::vector<T>& buffer, Key key) {
    if (n <= 32) {
        for (std::size_t k = 1; k < n; ++k) {
            if (!(key(first[k - 1]) > key(first[k]))) continue;  // in place already
            const T v = first[k];
            std::size_t m = k;
            for (; m > 0 && key(first[m - 1]) > key(v); --m) first[m] = first[m - 1];
            first[m] = v;
        }
        return;
    }
    // Bottom-up merges of runs of 32 sorted in place.
    for (std::size_t s = 0; s < n; s += 32) stable_sort_by(first + s, std::min<std::size_t>(32, n - s), buffer, key);
    buffer.resize(n);
    T* from = first;
    T* to = buffer.data();
    for (std::size_t width = 32; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) to[out++] = key(from[b]) < key(from[a]) ? from[b++] : from[a++];
            while (a < mid) to[out++] = from[a++];
            while (b < hi) to[out++] = from[b++];
        }
        std::swap(from, to);
    }
    if (from != first) std::copy(from, from + n, first);
}

// Scratch kept between walks on one thread, so that a ring allocates nothing once it has grown;
// given back after a ring that made it large.
template <typename T>
struct Scratch {
    std::vector<T> walked;
    std::vector<T> sorted;
    std::vector<T> buffer;
    std::vector<std::size_t> row_end;
    CellEdges edges;

    void release_if_large() {
        constexpr std::size_t kept = 1 << 16;
        if (walked.capacity() > kept || row_end.capacity() > kept) *this = Scratch();
    }
};

// The first n walked entries of `rows` rows into s.sorted, row by row and by column within a
// row, the walk's order kept among equal cells; s.row_end[r] is where row r ends.
template <typename T, typename Row, typename Col>
void sort_entries(Scratch<T>& s, std::size_t n, std::size_t rows, Row row_of, Col col_of) {
    std::vector<std::size_t>& end = s.row_end;
    end.assign(rows + 1, 0);
    const T* walked = s.walked.data();
    for (std::size_t k = 0; k < n; ++k) ++end[row_of(walked[k]) + 1];
    for (std::size_t r = 1; r <= rows; ++r) end[r] += end[r - 1];
    if (s.sorted.size() < n) s.sorted.resize(n);
    T* sorted = s.sorted.data();
    for (std::size_t k = 0; k < n; ++k) sorted[end[row_of(walked[k])]++] = walked[k];
    // end[r] is now the end of row r.
    std::size_t begin = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (end[r] - begin > 1) stable_sort_by(s.sorted.data() + begin, end[r] - begin, s.buffer, col_of);
        begin = end[r];
    }
}

void check_size(const Grid<infinite_extent>& grid) {
    if (grid.rows() >= std::size_t{1} << 31 || grid.cols() >= std::size_t{1} << 31) {
        throw std::length_error("Ring spans too many cells.");
    }
}

// The cell table of a ring, kept between rings on one thread.
// The sweep clears the cells it reads, so that the next ring finds its room zero without
// clearing the whole of it; after a ring that stopped half way, the room is cleared in full.
struct Table {
    std::vector<CellSum> cells;
    bool clean = true;  // every cell is zero

    // Room for n cells, all zero, until the sweep has read and cleared them.
    CellSum* zeroed(std::size_t n) {
        if (cells.capacity() > 1 << 16) {
            std::vector<CellSum>().swap(cells);
            clean = true;
        }
        if (!clean) std::fill(cells.begin(), cells.end(), CellSum{});
        if (cells.size() < n) cells.resize(n);
        clean = false;
        return cells.data();
    }
};

// Doubtful cells measured again exactly, their pieces' values replaced; cells that turn out 0
// are dropped from `out`.
void measure_exactly(const std::vector<Coordinate>& ring, const CellEdges& edges, const std::vector<Doubtful>& doubtful,
                     std::vector<RingPiece>& out) {
    // Twice the integral is the exact area sum plus twice the width times the covers left of the
    // cell, which are exact to 2^-100 or so.
    thread_local std::vector<ExactSum> sums_of_thread;
    std::vector<ExactSum>& sums = sums_of_thread;
    if (sums.size() < doubtful.size()) sums.resize(doubtful.size());
    for (std::size_t d = 0; d < doubtful.size(); ++d) sums[d].clear();
    walk_cells(ring.data(), ring.size(), edges, ExactAreas(edges, doubtful, sums));
    for (std::size_t d = 0; d < doubtful.size(); ++d) {
        RingPiece& piece = out[doubtful[d].piece];
        const double left_x = edges.x(piece.begin + 1), right_x = edges.x(piece.begin + 2);
        double width[2];
        two_sum(right_x, -left_x, width[0], width[1]);
        ExactSum& sum = sums[d];
        for (const double w : width) {
            sum.add_product(2 * w, doubtful[d].left.hi);
            sum.add_product(2 * w, doubtful[d].left.lo);
        }
        const double h = edges.y(piece.row + 1) - edges.y(piece.row + 2);
        piece.value = std::abs(sum.estimate() * 0.5) / (h * (right_x - left_x));
    }
    // Cells of value 0 are left out.
    std::size_t kept = doubtful.front().piece;
    for (std::size_t p = kept; p < out.size(); ++p) {
        if (out[p].value != 0) out[kept++] = out[p];
    }
    out.resize(kept);
    if (sums.size() > 256) std::vector<ExactSum>().swap(sums);
}

}  // namespace

void sweep_ring(const std::vector<Coordinate>& ring, const Grid<infinite_extent>& grid, std::vector<RingPiece>& out) {
    check_size(grid);
    if (grid.rows() <= 2 || grid.cols() <= 2) return;
    const std::size_t rows = grid.rows() - 2;
    const std::size_t width = grid.cols() - 1;  // the columns a visit can add to

    thread_local Scratch<Entry> scratch_of_thread;
    Scratch<Entry>& s = scratch_of_thread;
    s.release_if_large();
    s.edges.reset(grid);
    thread_local std::vector<Doubtful> doubtful_of_thread;
    std::vector<Doubtful>& doubtful = doubtful_of_thread;
    doubtful.clear();
    RowSweep sweep(s.edges, out, doubtful);

    // A ring touches about one cell per vertex and per row and column it crosses. Where its grid
    // is not much larger, its visits are merged in a table of the cells, which costs a few
    // instructions per cell and none per visit; otherwise kept as a list and sorted. Both merge a
    // cell's visits in the ring's order, so they give the same sums.
    const std::size_t cells = rows * width;
    if (cells <= std::min<std::size_t>(8 * (ring.size() + rows + width) + 256, std::size_t{1} << 16)) {
        thread_local Table table_of_thread;
        Table& table = table_of_thread;
        TableSink sink{table.zeroed(cells), width};
        walk_cells(ring.data(), ring.size(), s.edges, RingSums<TableSink>(s.edges, sink));
        // The walk wrote only to the cells read here.
        for (std::size_t r = 0; r < rows; ++r) {
            CellSum* cells = sink.cells + r * width;
            sweep.begin_row(r);
            for (std::size_t col = 0; col < width; ++col) {
                if (cells[col].touched) {
                    sweep.cell(col, cells[col]);
                    cells[col] = CellSum{};
                }
            }
            sweep.end_row();
        }
        table.clean = true;
    } else {
        const std::size_t n =
            walk_cells(ring.data(), ring.size(), s.edges, RingSums<EntrySink>(s.edges, EntrySink(s.walked))).sink().count();
        sort_entries(s, n, rows, [](const Entry& e) { return e.row; }, [](const Entry& e) { return e.col; });
        std::size_t k = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t end = s.row_end[r];
            if (k == end) continue;
            sweep.begin_row(r);
            while (k < end) {
                const std::uint32_t col = s.sorted[k].col;
                CellSum sum;
                if (k + 1 == end || s.sorted[k + 1].col != col) {
                    // A cell of one visit, most of them: the merge into an empty sum, whose cover
                    // (normalized, hi the rounded sum) adds to 0 + hi and 0 + lo exactly.
                    const Entry& e = s.sorted[k++];
                    sum.cover.hi = 0.0 + e.cover.hi;
                    sum.cover.lo = 0.0 + e.cover.lo;
                    sum.area2 = 0.0 + e.area2;
                    sum.error = e.error + std::abs(sum.area2);
                    sum.interior = e.interior;
                    sum.touched = true;
                }
                for (; k < end && s.sorted[k].col == col; ++k) {
                    const Entry& e = s.sorted[k];
                    sum.merge(e.cover, e.area2, e.error, e.interior);
                }
                sweep.cell(col, sum);
            }
            sweep.end_row();
        }
    }
    if (!doubtful.empty()) measure_exactly(ring, s.edges, doubtful, out);
}

namespace {

struct LengthEntry {
    std::uint32_t row;
    std::uint32_t col;
    double length;
};

// Sums the line's visits to inner cells.
class LineSums {
public:
    LineSums(const CellEdges& edges, std::vector<LengthEntry>& entries)
        : rows_(edges.rows()), cols_(edges.cols()), entries_(entries) {}

    void enter(std::size_t i, std::size_t j, const Box&, const Coordinate&) {
        kept_ = i > 0 && i + 1 < rows_ && j > 0 && j + 1 < cols_;
        i_ = i;
        j_ = j;
        length_ = 0;
    }
    void piece(const Coordinate& p, const Coordinate& q) {
        const double dx = q.x - p.x;
        const double dy = q.y - p.y;
        length_ += std::sqrt(dx * dx + dy * dy);
    }
    void leave(const Coordinate&) {
        if (kept_) entries_.push_back({static_cast<std::uint32_t>(i_), static_cast<std::uint32_t>(j_), length_});
    }

private:
    std::size_t rows_;
    std::size_t cols_;
    std::vector<LengthEntry>& entries_;
    bool kept_ = false;
    std::size_t i_ = 0;
    std::size_t j_ = 0;
    double length_ = 0;
};

}  // namespace

void line_lengths(const std::vector<Coordinate>& line, const Grid<infinite_extent>& grid, std::vector<CellLength>& out) {
    check_size(grid);
    out.clear();
    thread_local Scratch<LengthEntry> scratch_of_thread;
    Scratch<LengthEntry>& s = scratch_of_thread;
    s.release_if_large();
    s.walked.clear();
    s.edges.reset(grid);
    walk_cells(line.data(), line.size(), s.edges, LineSums(s.edges, s.walked));
    const std::size_t n = s.walked.size();
    sort_entries(s, n, grid.rows(), [](const LengthEntry& e) { return e.row; }, [](const LengthEntry& e) { return e.col; });
    for (std::size_t k = 0; k < n;) {
        const LengthEntry& first = s.sorted[k];
        double sum = 0;
        for (; k < n && s.sorted[k].row == first.row && s.sorted[k].col == first.col; ++k) {
            sum += s.sorted[k].length;
        }
        out.push_back({first.row, first.col, sum});
    }
}

bool remove_spikes(std::vector<Coordinate>& ring) {
    const std::size_t original = ring.size();
    // Compacted in place: `n` coordinates kept so far, each differing from the one before. The
    // last two kept are also held in `last` and `before`.
    Coordinate* c = ring.data();
    // Most rings have neither: up to the first repeat or spike every coordinate is kept where it
    // is, with nothing to write.
    std::size_t first = std::min<std::size_t>(original, 1);
    if (original >= 2 && c[1] != c[0]) {
        first = 2;
        while (first < original && c[first] != c[first - 1] && c[first] != c[first - 2]) ++first;
    }
    std::size_t n = first;
    Coordinate last = n >= 1 ? c[n - 1] : Coordinate{0, 0};
    Coordinate before = n >= 2 ? c[n - 2] : Coordinate{0, 0};
    for (std::size_t k = first; k < original; ++k) {
        const Coordinate p = c[k];
        if (n > 0 && last == p) continue;
        if (n >= 2 && before == p) {
            n -= 1;  // back where the spike started: drop its tip
            last = before;
            if (n >= 2) before = c[n - 2];
            continue;
        }
        c[n++] = p;
        before = last;
        last = p;
    }
    ring.resize(n);
    // A spike whose tip is the closing vertex: ..., P, V | V, P, ... ; open the ring at P.
    while (ring.size() >= 4 && ring[1] == ring[ring.size() - 2]) {
        ring.pop_back();
        ring.erase(ring.begin());
    }
    return ring.size() != original;
}

}  // namespace zonix
