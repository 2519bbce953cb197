#include "zonix/operations/descriptor_parser.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "zonix/operations/errors.h"

namespace zonix {
namespace {

using Fault = DescriptorError::Fault;

[[noreturn]] void fail(Fault fault, const std::string& reason, const std::string& part = std::string()) {
    throw DescriptorError(fault, reason, part);
}

// ASCII only: bytes outside it never belong to a name, whatever the locale.
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Characters allowed between the parentheses of an argument list.
bool is_argument_char(char c) {
    return is_word(c) || c == ' ' || c == ',' || c == '.' || c == '=' || c == '-';
}

std::size_t word_run(const std::string& s, std::size_t from) {
    std::size_t end = from;
    while (end < s.size() && is_word(s[end])) {
        ++end;
    }
    return end - from;
}

// Splits like reading delimited items from a stream: every delimiter ends a part, so "a,,b"
// gives three parts, but a delimiter at the very end opens no empty last part ("a," gives one).
std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Finds an argument list "(" + allowed characters + ")" that ends the text. Neither parenthesis
// is an allowed character, so the only candidate is the run of allowed characters just before a
// final ")": a single backward scan decides it, with no backtracking. Returns the position of
// "(", or npos when there is no such list.
std::size_t find_argument_list(const std::string& s) {
    if (s.size() < 3 || s.back() != ')') {
        return std::string::npos;
    }
    std::size_t start = s.size() - 1;
    while (start > 0 && is_argument_char(s[start - 1])) {
        --start;
    }
    const std::size_t close = s.size() - 1;
    if (start == close || start == 0 || s[start - 1] != '(') {
        return std::string::npos;
    }
    return start - 1;
}

void parse_arguments(const std::string& text, StatDescriptor& d) {
    const std::vector<std::string> parts = split(text, ',');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t first = parts[i].find_first_not_of(" \t\n\v\f\r");
        if (first == std::string::npos) {
            fail(Fault::empty_argument, "Empty argument.");
        }
        // Leading blanks are dropped, trailing ones are kept as part of the text.
        const std::string part = parts[i].substr(first);
        const std::vector<std::string> pieces = split(part, '=');
        if (pieces.size() == 1) {
            if (!d.args.empty()) {
                fail(Fault::raster_after_option, "Raster name provided after keyword arguments.", part);
            }
            if (i == 0) {
                d.values = part;
            } else if (i == 1) {
                d.weights = part;
            } else {
                fail(Fault::third_raster, "Expected keyword argument.", part);
            }
        } else if (pieces.size() == 2) {
            if (!d.args.emplace(pieces[0], pieces[1]).second) {
                fail(Fault::repeated_option, "Argument " + pieces[0] + " + specified multiple times.", pieces[0]);
            }
        } else {
            fail(Fault::malformed_option, "Malformed keyword argument: " + part, part);
        }
    }
}

StatDescriptor parse(const std::string& descriptor) {
    if (descriptor.empty()) {
        fail(Fault::empty, "Descriptor is empty.");
    }
    StatDescriptor d;
    std::string s = descriptor;

    // Output name: a run of word characters at the very start, directly followed by "=".
    const std::size_t name_length = word_run(s, 0);
    if (name_length > 0 && name_length < s.size() && s[name_length] == '=') {
        d.name = s.substr(0, name_length);
        s.erase(0, name_length + 1);
    }

    // Stat name: the first run of word characters anywhere. Only its length is taken off the
    // front, so text in front of it is left over and reported below.
    std::size_t stat_start = 0;
    while (stat_start < s.size() && !is_word(s[stat_start])) {
        ++stat_start;
    }
    if (stat_start == s.size()) {
        fail(Fault::no_stat, "No stat name found.");
    }
    const std::size_t stat_length = word_run(s, stat_start);
    d.stat = s.substr(stat_start, stat_length);
    s.erase(0, stat_length);

    const std::size_t open = find_argument_list(s);
    if (open != std::string::npos) {
        const std::string text = s.substr(open + 1, s.size() - open - 2);
        // The list's length, not its position, is taken off the front.
        s.erase(0, s.size() - open);
        parse_arguments(text, d);
    }

    if (!s.empty()) {
        // s is the end of the descriptor, cut after a count of bytes that may fall inside a
        // UTF-8 character; the text shown starts at that character, so that it stays readable.
        std::size_t start = descriptor.size() - s.size();
        while (start > 0 && (static_cast<unsigned char>(descriptor[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::string rest = descriptor.substr(start);
        fail(Fault::left_over, "Failed to parse: " + rest, rest);
    }
    return d;
}

}  // namespace

StatDescriptor parse_stat_descriptor(const std::string& descriptor) {
    try {
        return parse(descriptor);
    } catch (DescriptorError& e) {
        e.set_descriptor(descriptor);
        throw;
    }
}

}  // namespace zonix
