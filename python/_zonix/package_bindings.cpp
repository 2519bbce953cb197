#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "py_feature.h"
#include "zonix/feature/feature.h"
#include "zonix/geos/contexts.h"
#include "zonix/processing/feature_source.h"
#include "zonix/processing/output_writer.h"

namespace py = pybind11;

namespace zonix {
namespace {

// A payload as the engine parses it: WKB bytes, WKT or GeoJSON text, or the closed shell of a
// polygon without holes as its `points` coordinates (x0, y0, x1, y1, ...) at `shell`, which needs
// no decoding; the shells of a slice share one buffer, which the source keeps.
struct Payload {
    enum class Kind { none, wkb, text, shell } kind = Kind::none;
    std::string data;
    const double* shell = nullptr;
    std::size_t points = 0;
};

// The geometry of `payload` parsed on `context`, or null for none. Throws as
// parse_python_geometry does for what does not parse.
GEOSGeometry* parse_payload(GEOSContextHandle_t context, const Payload& payload) {
    if (payload.kind == Payload::Kind::none) return nullptr;
    if (payload.kind == Payload::Kind::shell) {
        GEOSCoordSequence* points = geos_ptr(
            context, GEOSCoordSeq_copyFromBuffer_r(context, payload.shell, payload.points, 0, 0),
            "Failed to parse geometry.");
        // Each takes over what it is given, also when it fails.
        GEOSGeometry* shell = geos_ptr(context, GEOSGeom_createLinearRing_r(context, points), "Failed to parse geometry.");
        return geos_ptr(context, GEOSGeom_createPolygon_r(context, shell, nullptr, 0), "Failed to parse geometry.");
    }
    if (payload.kind == Payload::Kind::wkb) {
        GEOSGeometry* parsed = GEOSGeomFromWKB_buf_r(
            context, reinterpret_cast<const unsigned char*>(payload.data.data()), payload.data.size());
        return geos_ptr(context, parsed, "Failed to parse geometry.");
    }
    GEOSGeometry* parsed = parse_geometry_text(context, payload.data);
    if (parsed == nullptr) throw std::runtime_error("Failed to parse geometry.");
    return parsed;
}

// A feature of a PayloadFeatureSource: its position field, and its payload, parsed when its
// geometry is first needed, on the context of the thread that needs it (ready_geometry), so that
// the processor's threads parse at once; without one, on the feature geometry context under
// the interpreter lock. The payload and the field's name belong to the source, which outlives
// the feature. The position is held in place of a map of fields, so that making a feature
// allocates nothing more; the engine only reads its input features, so it holds no other field.
class PayloadFeature final : public Feature {
public:
    PayloadFeature(const Payload& payload, const std::string& field, std::int64_t position)
        : payload_(payload), field_(field), position_(position) {}

    using Feature::set;

    FieldType field_type(const std::string& name) const override {
        position(name);
        return FieldType::INT64;
    }

    void set(const std::string& name, std::int64_t value) override {
        position(name);
        position_ = value;
    }
    void set(const std::string&, const FieldArray<std::int64_t>&) override { only_position(); }
    void set(const std::string&, const FieldArray<std::int32_t>&) override { only_position(); }
    void set(const std::string&, const FieldArray<double>&) override { only_position(); }
    void set(const std::string&, const FieldArray<std::uint64_t>&) override { only_position(); }
    void set(const std::string&, std::int32_t) override { only_position(); }
    void set(const std::string&, double) override { only_position(); }
    void set(const std::string&, std::string) override { only_position(); }
    void set_uint64(const std::string&, std::uint64_t) override { only_position(); }

    std::int64_t get_int64(const std::string& name) const override { return position(name); }
    std::string get_string(const std::string& name) const override { wrong_type(name); }
    double get_double(const std::string& name) const override { wrong_type(name); }
    FieldArray<double> get_double_array(const std::string& name) const override { wrong_type(name); }
    std::int32_t get_int(const std::string& name) const override { wrong_type(name); }
    FieldArray<std::int32_t> get_int_array(const std::string& name) const override { wrong_type(name); }
    FieldArray<std::int64_t> get_int64_array(const std::string& name) const override { wrong_type(name); }
    std::uint64_t get_uint64(const std::string& name) const override { wrong_type(name); }
    FieldArray<std::uint64_t> get_uint64_array(const std::string& name) const override { wrong_type(name); }

    const GEOSGeometry* geometry() const override {
        if (!parsed_) {
            py::gil_scoped_acquire gil;
            ready_geometry(feature_geometry_context());
        }
        return parsed_.get();
    }

    void ready_geometry(GEOSContextHandle_t context) const override {
        if (parsed_) return;
        parsed_ = FeatureGeometry(parse_payload(context, payload_), FeatureGeometryDeleter{context});
    }

    void copy_to(Feature& dst) const override {
        dst.set(field_, position_);
        dst.set_geometry(geometry());
    }

    void set_geometry(const GEOSGeometry*) override {
        throw std::logic_error("The geometry of a payload feature is its payload's.");
    }

private:
    // The position, if `name` is its field; throws as a MapFeature does for a field it lacks.
    std::int64_t position(const std::string& name) const {
        if (name != field_) throw std::out_of_range("invalid unordered_map<K, T> key");
        return position_;
    }

    // Throws as a MapFeature does for a field it lacks or holds with another type.
    [[noreturn]] void wrong_type(const std::string& name) const {
        position(name);
        throw std::bad_variant_access();
    }

    [[noreturn]] static void only_position() {
        throw std::logic_error("A payload feature holds only its position.");
    }

    const Payload& payload_;
    const std::string& field_;
    std::int64_t position_;
    mutable FeatureGeometry parsed_;
};

// Features made from geometry payloads, one per feature, with a single INT64 field holding the
// feature's position. A payload is what a Python feature's geometry() may return, and is parsed
// the same way. The payloads are copied when the source is made, so that nothing is called in
// Python per feature; or, with a `chunk`, `chunk` at a time as the engine reaches them
// (payloads[start:start + chunk], under the interpreter lock, until a slice is empty), so that
// making them, on the calling thread, overlaps the computing of those read before.
//
// With `shells` (float64, two columns) and `offsets` (one more than there are features), the
// feature i with a range offsets[i]:offsets[i + 1] of rows of shells is a polygon with that
// closed shell and no holes, made without Python; only the features marked in `wanted` are asked
// of `payloads`, a slice at a time (which may end early: the engine asks again from where it
// ends), and a run of features with none of them costs no call at all.
class PayloadFeatureSource : public FeatureSource {
public:
    PayloadFeatureSource(py::object payloads, std::string field, std::size_t chunk, py::object shells,
                         py::object offsets, py::object wanted)
        : field_(std::move(field)), chunk_(chunk) {
        if (!shells.is_none() || !offsets.is_none() || !wanted.is_none()) {
            if (shells.is_none() || offsets.is_none() || wanted.is_none()) {
                throw py::value_error("shells, offsets and wanted are given together");
            }
            take_shells(shells, offsets, wanted);
            if (chunk_ == 0) chunk_ = std::max<std::size_t>(total_, 1);
            lazy_ = std::move(payloads);
        } else if (chunk_ == 0) {
            copy(payloads);
        } else {
            lazy_ = std::move(payloads);
        }
    }

    const Feature& feature() const override {
        if (!current_) {
            throw std::runtime_error("The feature source has no current feature: next() has not returned true");
        }
        return *current_;
    }

    bool next() override {
        if (next_ >= payloads_.size()) {
            if (with_shells_) {
                if (payloads_.size() < total_) fill();
            } else if (lazy_) {
                py::gil_scoped_acquire gil;
                const std::size_t before = payloads_.size();
                copy(lazy_[py::slice(static_cast<py::ssize_t>(before), static_cast<py::ssize_t>(before + chunk_), 1)]);
                if (payloads_.size() == before) lazy_ = py::object();
            }
        }
        if (next_ >= payloads_.size()) return false;
        position_ = next_++;
        current_ = std::make_unique<PayloadFeature>(payloads_[*position_], field_, static_cast<std::int64_t>(*position_));
        return true;
    }

    std::unique_ptr<Feature> take() override { return std::move(current_); }

    py::object position() const { return position_ ? py::cast(*position_) : py::none(); }

private:
    // Under the interpreter lock.
    void take_shells(const py::object& shells_object, const py::object& offsets_object, const py::object& wanted_object) {
        const auto shells = shells_object.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
        const auto offsets = offsets_object.cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
        const auto wanted = wanted_object.cast<py::array_t<bool, py::array::c_style | py::array::forcecast>>();
        if (shells.ndim() != 2 || shells.shape(1) != 2) throw py::value_error("shells must have two columns");
        if (offsets.ndim() != 1 || offsets.size() < 1) throw py::value_error("offsets must have one more entry than there are features");
        total_ = static_cast<std::size_t>(offsets.size() - 1);
        if (wanted.ndim() != 1 || static_cast<std::size_t>(wanted.size()) != total_) {
            throw py::value_error("wanted must have an entry per feature");
        }
        const std::int64_t* o = offsets.data();
        for (std::size_t i = 0; i < total_; ++i) {
            if (o[i] < 0 || o[i + 1] < o[i] || o[i + 1] > shells.shape(0)) throw py::value_error("offsets outside the shells");
        }
        // Held, not copied: the call's shells are as large as the polygons' coordinates.
        shells_ = shells;
        shell_cells_ = shells_.data();
        offsets_.assign(o, o + offsets.size());
        wanted_before_.assign(total_ + 1, 0);
        const bool* w = wanted.data();
        for (std::size_t i = 0; i < total_; ++i) wanted_before_[i + 1] = wanted_before_[i] + (w[i] ? 1 : 0);
        wanted_.assign(w, w + total_);
        with_shells_ = true;
    }

    // Makes the payloads of the next run of features, asking Python only for those it wants.
    void fill() {
        const std::size_t start = payloads_.size();
        std::size_t stop = std::min(start + chunk_, total_);
        if (wanted_before_[stop] > wanted_before_[start]) {
            py::gil_scoped_acquire gil;
            const py::list got(lazy_[py::slice(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(stop), 1)]);
            if (got.empty() || got.size() > stop - start) {
                throw py::value_error("a slice of payloads must hold one to as many payloads as were asked for");
            }
            stop = start + got.size();
            for (std::size_t i = start; i < stop; ++i) {
                payloads_.push_back(has_shell(i) ? shell_payload(i) : wanted_[i] ? payload_of(got[i - start]) : Payload());
            }
            return;
        }
        for (std::size_t i = start; i < stop; ++i) payloads_.push_back(has_shell(i) ? shell_payload(i) : Payload());
    }

    bool has_shell(std::size_t i) const { return offsets_[i + 1] > offsets_[i]; }

    Payload shell_payload(std::size_t i) const {
        Payload p;
        p.kind = Payload::Kind::shell;
        p.shell = shell_cells_ + 2 * offsets_[i];
        p.points = static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]);
        return p;
    }

    // Under the interpreter lock.
    static Payload payload_of(const py::handle payload) {
        Payload p;
        if (py::isinstance<py::bytes>(payload)) {
            p.kind = Payload::Kind::wkb;
            p.data = payload.cast<std::string>();
        } else if (py::isinstance<py::str>(payload)) {
            p.kind = Payload::Kind::text;
            p.data = payload.cast<std::string>();
        } else if (!payload.is_none()) {
            // Refused when the engine reaches it, as any other unparsable payload.
            p.kind = Payload::Kind::text;
            p.data = std::string(1, '\0');
        }
        return p;
    }

    // Under the interpreter lock.
    void copy(const py::object& chunk) {
        for (const py::handle payload : py::list(chunk)) payloads_.push_back(payload_of(payload));
    }

    // A deque, so that the payloads that features refer to stay where they are as more come.
    std::deque<Payload> payloads_;
    // The shells, which shell payloads point into (the array is kept, and never written).
    py::array_t<double, py::array::c_style | py::array::forcecast> shells_;
    const double* shell_cells_ = nullptr;
    std::vector<std::int64_t> offsets_;
    // Whether Python gives feature i's payload, and how many before i it gives.
    std::vector<bool> wanted_;
    std::vector<std::size_t> wanted_before_;
    bool with_shells_ = false;
    std::size_t total_ = 0;
    std::string field_;
    std::size_t chunk_;
    // The payloads not yet copied, while there may be more.
    py::object lazy_;
    std::size_t next_ = 0;
    std::optional<std::size_t> position_;
    std::unique_ptr<Feature> current_;
};

// Puts the named fields of every output feature into one list per field, at the row that the
// feature's INT64 field `row_field` gives, converted as a Python feature would receive them; a
// field the feature does not have leaves its row as it was. Writing needs no Python: the fields
// are kept as they are and converted when `columns` is asked for; on_row(n) is told of the n rows
// written since it was last told, at most ten times a second and at finish(). Without on_row,
// several threads may write at once: each result goes to its own row.
class ColumnWriter : public OutputWriter {
public:
    ColumnWriter(std::vector<std::string> names, std::string row_field, std::size_t count, py::object on_row)
        : names_(std::move(names)),
          row_field_(std::move(row_field)),
          count_(count),
          on_row_(std::move(on_row)),
          values_(names_.size(), std::vector<std::optional<FieldValue>>(count)),
          busy_(std::make_unique<std::atomic<bool>[]>(count)) {}

    // Throws std::out_of_range for a row outside the table, before anything is stored.
    void write(const Feature& f) override {
        const std::int64_t row = f.get_int64(row_field_);
        if (row < 0 || static_cast<std::uint64_t>(row) >= count_) {
            throw std::out_of_range("Result row " + std::to_string(row) + " is outside the table of " +
                                    std::to_string(count_) + " rows");
        }
        // Two results for one row, which a source of its own may give, take turns.
        std::atomic<bool>& busy = busy_[static_cast<std::size_t>(row)];
        while (busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            try {
                values_[i][static_cast<std::size_t>(row)] = f.get(names_[i]);
            } catch (const std::out_of_range&) {
                // A result without this field (a Python stat may leave it out) keeps None.
            }
        }
        busy.store(false, std::memory_order_release);
        written_.fetch_add(1, std::memory_order_relaxed);
        if (on_row_.is_none()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - told_at_ >= std::chrono::milliseconds(100)) tell(now);
    }

    // Tells on_row of the rows not yet told.
    void finish() override { tell(std::chrono::steady_clock::now()); }

    // on_row is called under the interpreter lock, by one thread.
    bool writes_concurrently() const override { return on_row_.is_none(); }

    py::dict columns() const {
        py::dict out;
        for (std::size_t i = 0; i < names_.size(); ++i) out[py::str(names_[i])] = column_list(values_[i]);
        return out;
    }

    // {name: column}: (values, missing) NumPy arrays for a column of numbers, as ColumnArray.of
    // makes them from the list (float64 with NaN where missing when any is a float; else int64,
    // or uint64 for one beyond int64 without negative values, with 0 where missing; missing None
    // when no row lacks a value), else the list of `columns`. Made without a Python object per row.
    py::dict arrays() const {
        py::dict out;
        for (std::size_t i = 0; i < names_.size(); ++i) out[py::str(names_[i])] = array_column(values_[i]);
        return out;
    }

    std::size_t written() const { return written_.load(); }

private:
    py::object array_column(const std::vector<std::optional<FieldValue>>& values) const {
        bool doubles = false, integers = false, other = false, negative = false, beyond = false, absent = false;
        for (const std::optional<FieldValue>& v : values) {
            if (!v) {
                absent = true;
                continue;
            }
            if (std::holds_alternative<double>(*v)) {
                doubles = true;
            } else if (const auto* u = std::get_if<std::uint64_t>(&*v)) {
                integers = true;
                beyond = beyond || *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            } else if (const auto* n = std::get_if<std::int64_t>(&*v)) {
                integers = true;
                negative = negative || *n < 0;
            } else if (const auto* n32 = std::get_if<std::int32_t>(&*v)) {
                integers = true;
                negative = negative || *n32 < 0;
            } else {
                other = true;
            }
        }
        // Integers that fit no one type go as Python objects, as does anything but numbers.
        if (other || (!doubles && beyond && negative)) return column_list(values);
        py::object missing = py::none();
        if (absent) {
            py::array_t<bool> mask(static_cast<py::ssize_t>(count_));
            bool* m = mask.mutable_data();
            for (std::size_t row = 0; row < count_; ++row) m[row] = !values[row];
            missing = std::move(mask);
        }
        // Integers among floats are floats, rounded to the nearest as NumPy rounds them.
        if (doubles || !integers) {
            return py::make_tuple(filled<double>(values, std::numeric_limits<double>::quiet_NaN()), missing);
        }
        if (beyond) return py::make_tuple(filled<std::uint64_t>(values, 0), missing);
        return py::make_tuple(filled<std::int64_t>(values, 0), missing);
    }

    // The column's numbers as T, `empty` where a row has no value.
    template <typename T>
    py::array_t<T> filled(const std::vector<std::optional<FieldValue>>& values, T empty) const {
        py::array_t<T> out(static_cast<py::ssize_t>(count_));
        T* data = out.mutable_data();
        for (std::size_t row = 0; row < count_; ++row) {
            const std::optional<FieldValue>& v = values[row];
            data[row] = v ? std::visit(
                                [empty](const auto& x) -> T {
                                    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(x)>>) {
                                        return static_cast<T>(x);
                                    } else {
                                        return empty;  // not reached: the column holds numbers only
                                    }
                                },
                                *v)
                          : empty;
        }
        return out;
    }

    py::list column_list(const std::vector<std::optional<FieldValue>>& values) const {
        py::list column(static_cast<py::ssize_t>(count_));
        for (std::size_t row = 0; row < count_; ++row) {
            const std::optional<FieldValue>& v = values[row];
            py::object value = v ? python_field_value(*v) : py::none();
            PyList_SET_ITEM(column.ptr(), static_cast<py::ssize_t>(row), value.release().ptr());
        }
        return column;
    }

    void tell(std::chrono::steady_clock::time_point now) {
        if (on_row_.is_none() || written_.load() == told_) return;
        py::gil_scoped_acquire gil;
        const std::size_t written = written_.load();
        const std::size_t rows = written - told_;
        told_ = written;
        told_at_ = now;
        on_row_(rows);
    }

    std::vector<std::string> names_;
    std::string row_field_;
    std::size_t count_;
    py::object on_row_;
    // By field, then row.
    std::vector<std::vector<std::optional<FieldValue>>> values_;
    // Whether a thread is writing the row.
    std::unique_ptr<std::atomic<bool>[]> busy_;
    std::atomic<std::size_t> written_{0};
    std::size_t told_ = 0;
    std::chrono::steady_clock::time_point told_at_{};
};

}  // namespace

void bind_package(py::module_& m) {
    // Processing runs without the interpreter lock: neither touches a Python object while it
    // processes, but for the progress callback, which is called under it.
    py::class_<PayloadFeatureSource, FeatureSource>(
        m, "PayloadFeatureSource", "Features from geometry payloads, each with its position as an int field.")
        .def(py::init<py::object, std::string, std::size_t, py::object, py::object, py::object>(),
             py::arg("payloads"), py::arg("field"), py::arg("chunk") = 0, py::arg("shells") = py::none(),
             py::arg("offsets") = py::none(), py::arg("wanted") = py::none(),
             "One feature per payload (WKB bytes, WKT or GeoJSON text, or None), its position in field `field`; "
             "with `chunk`, payloads[i:i + chunk] when the engine reaches i. With shells (n x 2), offsets (features "
             "+ 1) and wanted (a mask per feature): feature i is the polygon of the closed shell "
             "shells[offsets[i]:offsets[i + 1]] when that range is not empty, else payloads[i] when wanted, else "
             "None; payloads is then sliced only over runs of features with one wanted.")
        .def_property_readonly("position", &PayloadFeatureSource::position,
                               "The position of the feature the engine holds, or None before the first.");
    py::class_<ColumnWriter, OutputWriter>(
        m, "ColumnWriter", "Gathers the fields of every result into one list per field, at the result's row.")
        .def(py::init<std::vector<std::string>, std::string, std::size_t, py::object>(), py::arg("names"),
             py::arg("row_field"), py::arg("count"), py::arg("on_row") = py::none(),
             "Columns `names` of `count` rows (None until written); a result's int field `row_field` is its row, "
             "and on_row(n) is told of the n results written since it was last told, at most ten times a second "
             "and at finish(), when not None.")
        .def("finish", &ColumnWriter::finish, "Tell on_row of the results not yet told.")
        .def_property_readonly("columns", &ColumnWriter::columns, "{name: list of the field's values by row}.")
        .def_property_readonly("arrays", &ColumnWriter::arrays,
                               "{name: (values, missing) NumPy arrays of a column of numbers of one kind, else "
                               "the list of its values}.")
        .def_property_readonly("written", &ColumnWriter::written, "The number of results written.");
}

}  // namespace zonix
