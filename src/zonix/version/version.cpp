/*
 * Turns a build version string into its Python form by cutting the text and overwriting one
 * character.
 */
#include "zonix/version/version.h"

namespace zonix {

std::string python_version_text(std::string_view build_version) {
    // Without a blank, find gives npos and substr keeps the whole text.
    std::string text(build_version.substr(0, build_version.find(' ')));
    const auto dev = text.find("-dev");
    if (dev != std::string::npos) {
        text[dev] = '.';
    }
    return text;
}

}  // namespace zonix
