#pragma once

#include <string>
#include <string_view>

namespace zonix {

// The Python-facing version of a build version string such as "0.2.0-dev0 (abc123)": the text
// before the first blank, with the first "-dev" turned into ".dev" ("0.2.0.dev0").
std::string python_version_text(std::string_view build_version);

}  // namespace zonix
