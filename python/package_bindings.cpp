#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Features made from geometry payloads, one per feature, with a single INT64 field holding the
// feature's position. A payload is what a Python feature's geometry() may return, and is parsed
// the same way; nothing is called in Python per feature.
class PayloadFeatureSource : public FeatureSource {
public:
    PayloadFeatureSource(const py::object& payloads, std::string field)
        : payloads_(py::list(payloads)), field_(std::move(field)) {}

    const Feature& feature() const override {
        if (!current_) {
            throw std::runtime_error("The feature source has no current feature: next() has not returned true");
        }
        return *current_;
    }

    // Throws std::runtime_error "Failed to parse geometry." for a payload that does not parse,
    // with position() on that payload's feature.
    bool next() override {
        py::gil_scoped_acquire gil;
        if (next_ >= static_cast<std::size_t>(py::len(payloads_))) return false;
        position_ = next_++;
        current_.reset();
        auto feature = std::make_unique<MapFeature>();
        feature->set(field_, static_cast<std::int64_t>(*position_));
        const py::handle payload = PyList_GET_ITEM(payloads_.ptr(), static_cast<py::ssize_t>(*position_));
        if (!payload.is_none()) {
            const GEOSContextHandle_t context = feature_geometry_context();
            const FeatureGeometry parsed(parse_python_geometry(context, payload), FeatureGeometryDeleter{context});
            if (!parsed) throw std::runtime_error("Failed to parse geometry.");
            feature->set_geometry(parsed.get());
        }
        current_ = std::move(feature);
        return true;
    }

    py::object position() const { return position_ ? py::cast(*position_) : py::none(); }

private:
    py::list payloads_;
    std::string field_;
    std::size_t next_ = 0;
    std::optional<std::size_t> position_;
    std::unique_ptr<MapFeature> current_;
};

// Puts the named fields of every output feature into one list per field, at the row that the
// feature's INT64 field `row_field` gives, converted as a Python feature would receive them; a
// field the feature does not have leaves its row as it was.
class ColumnWriter : public OutputWriter {
public:
    ColumnWriter(std::vector<std::string> names, std::string row_field, std::size_t count, py::object on_row)
        : names_(std::move(names)), row_field_(std::move(row_field)), count_(count), on_row_(std::move(on_row)) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            py::list column(static_cast<py::ssize_t>(count_));
            for (std::size_t row = 0; row < count_; ++row) {
                PyList_SET_ITEM(column.ptr(), static_cast<py::ssize_t>(row), py::none().release().ptr());
            }
            columns_.push_back(std::move(column));
        }
    }

    // Throws std::out_of_range for a row outside the table, before anything is stored.
    void write(const Feature& f) override {
        py::gil_scoped_acquire gil;
        const std::int64_t row = f.get_int64(row_field_);
        if (row < 0 || static_cast<std::uint64_t>(row) >= count_) {
            throw std::out_of_range("Result row " + std::to_string(row) + " is outside the table of " +
                                    std::to_string(count_) + " rows");
        }
        std::vector<py::object> values(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) {
            try {
                values[i] = python_field_value(f.get(names_[i]));
            } catch (const std::out_of_range&) {
                // A result without this field (a Python stat may leave it out) keeps None.
            }
        }
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (!values[i]) continue;
            // PyList_SetItem takes the new reference and releases the one it replaces.
            PyList_SetItem(columns_[i].ptr(), static_cast<py::ssize_t>(row), values[i].release().ptr());
        }
        ++written_;
        if (!on_row_.is_none()) on_row_();
    }

    py::dict columns() const {
        py::dict out;
        for (std::size_t i = 0; i < names_.size(); ++i) out[py::str(names_[i])] = columns_[i];
        return out;
    }

    std::size_t written() const { return written_; }

private:
    std::vector<std::string> names_;
    std::string row_field_;
    std::size_t count_;
    py::object on_row_;
    std::vector<py::list> columns_;
    std::size_t written_ = 0;
};

}  // namespace

void bind_package(py::module_& m) {
    // Both hold Python objects (the payloads, the columns, the callback) and touch them only under
    // the interpreter lock, which processing holds throughout.
    py::class_<PayloadFeatureSource, FeatureSource>(
        m, "PayloadFeatureSource", "Features from geometry payloads, each with its position as an int field.")
        .def(py::init<const py::object&, std::string>(), py::arg("payloads"), py::arg("field"),
             "One feature per payload (WKB bytes, WKT or GeoJSON text, or None), its position in field `field`.")
        .def_property_readonly("position", &PayloadFeatureSource::position,
                               "The position of the feature the engine holds, or None before the first.");
    py::class_<ColumnWriter, OutputWriter>(
        m, "ColumnWriter", "Gathers the fields of every result into one list per field, at the result's row.")
        .def(py::init<std::vector<std::string>, std::string, std::size_t, py::object>(), py::arg("names"),
             py::arg("row_field"), py::arg("count"), py::arg("on_row") = py::none(),
             "Columns `names` of `count` rows (None until written); a result's int field `row_field` is its row, "
             "and on_row() is called after each result when not None.")
        .def_property_readonly("columns", &ColumnWriter::columns, "{name: list of the field's values by row}.")
        .def_property_readonly("written", &ColumnWriter::written, "The number of results written.");
}

}  // namespace zonix
