#include "cell.h"

#include <algorithm>
#include <stdexcept>

#include "perimeter.h"

namespace zonix {
namespace {

// The crossing computed from the slope can, through rounding, name a side that the segment
// cannot reach: the top when the segment ends below the top, and so on. Following it would
// carry the walk past the segment's end cell and off the grid. The segment then leaves through
// the side facing its end, at the end's own height (or abscissa), which rounding already put
// within a few units in the last place of the true crossing.
Crossing consistent_exit(const Box& box, const Coordinate& to, Crossing x) {
    const bool beside = to.x > box.xmax || to.x < box.xmin;
    const bool beyond = to.y > box.ymax || to.y < box.ymin;
    const bool horizontal_impossible = (x.side == Side::TOP && to.y < box.ymax && beside) ||
                                       (x.side == Side::BOTTOM && to.y > box.ymin && beside);
    const bool vertical_impossible = (x.side == Side::RIGHT && to.x < box.xmax && beyond) ||
                                     (x.side == Side::LEFT && to.x > box.xmin && beyond);
    if (horizontal_impossible) {
        const bool right = to.x > box.xmax;
        x.side = right ? Side::RIGHT : Side::LEFT;
        x.coord = {right ? box.xmax : box.xmin, std::min(box.ymax, std::max(box.ymin, to.y))};
    } else if (vertical_impossible) {
        const bool up = to.y > box.ymax;
        x.side = up ? Side::TOP : Side::BOTTOM;
        x.coord = {std::min(box.xmax, std::max(box.xmin, to.x)), up ? box.ymax : box.ymin};
    }
    return x;
}

}  // namespace

bool Cell::take(const Coordinate& c, const Coordinate* prev) {
    if (traversals_.empty() || traversals_.back().has_exit()) traversals_.emplace_back();
    Traversal& t = traversals_.back();

    if (t.coords.empty()) {
        t.begin_at(c, box_.side_of(c));
        return true;
    }
    if (box_.contains(c)) {
        t.append(c);
        return true;
    }
    const Coordinate& from = prev != nullptr ? *prev : t.last_coordinate();
    const Crossing x = consistent_exit(box_, c, box_.exit_crossing(from, c));
    t.leave_at(x.coord, x.side);
    return false;
}

void Cell::close_on_boundary() {
    if (traversals_.empty()) return;
    Traversal& t = traversals_.back();
    if (t.has_exit() || t.coords.empty()) return;
    const Coordinate& p = t.last_coordinate();
    if (!box_.contains(p) || box_.contains_interior(p)) return;
    t.exit = box_.side_of(p);
}

Traversal& Cell::last_traversal() {
    if (traversals_.empty()) throw std::out_of_range("Cell has no traversal.");
    return traversals_.back();
}

const Traversal& Cell::last_traversal() const {
    if (traversals_.empty()) throw std::out_of_range("Cell has no traversal.");
    return traversals_.back();
}

bool Cell::is_determined() const {
    return std::any_of(traversals_.begin(), traversals_.end(), [](const Traversal& t) {
        return t.is_usable() && t.has_distinct_coordinates() && !is_zero_area_loop(t);
    });
}

void Cell::usable_traversals(std::vector<const Traversal*>& out) const {
    out.clear();
    for (const Traversal& t : traversals_) {
        if (t.is_usable()) out.push_back(&t);
    }
}

std::vector<const Traversal*> Cell::usable_traversals() const {
    std::vector<const Traversal*> out;
    usable_traversals(out);
    return out;
}

double Cell::traversal_length() const {
    double sum = 0;
    for (const Traversal& t : traversals_) sum += path_length(t.coords);
    return sum;
}

double Cell::covered_fraction() const { return zonix::covered_fraction(*this); }

bool is_zero_area_loop(const Traversal& t) {
    return t.coords.size() >= 3 && t.coords.front() == t.coords.back() && ring_area(t.coords) == 0;
}

}  // namespace zonix
