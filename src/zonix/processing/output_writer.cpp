/*
 * Supplies defaults for everything but write: plain map features, hooks that do nothing and no
 * concurrent writing, so a concrete writer must implement only write.
 */
#include "zonix/processing/output_writer.h"

#include "zonix/feature/feature.h"

namespace zonix {

std::unique_ptr<Feature> OutputWriter::create_feature() { return std::make_unique<MapFeature>(); }

void OutputWriter::add_operation(const Operation&) {}

void OutputWriter::add_column(const std::string&) {}

void OutputWriter::add_geometry() {}

void OutputWriter::finish() {}

bool OutputWriter::writes_concurrently() const { return false; }

OutputWriter::~OutputWriter() = default;

}  // namespace zonix
