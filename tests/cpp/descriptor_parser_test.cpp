/*
 * Tests parse_stat_descriptor, which splits texts such as "m=quantile(dem,q=0.25)" into a result
 * name, a stat, up to two raster names and keyword arguments. Tables fix the accepted forms, the
 * exact messages and the fault details carried by DescriptorError. A second parser built on
 * std::regex then serves as a reference: random short texts go through both, and each result or
 * error is flattened to one string so that the two can be compared.
 */
#include "zonix/operations/descriptor_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "zonix/operations/errors.h"

namespace zonix {
namespace {

using Args = std::map<std::string, std::string>;

// Gives an empty string when the descriptor parses, which matches none of the expected messages,
// so a wrongly accepted text fails the comparison too.
std::string error_of(const std::string& descriptor) {
    try {
        parse_stat_descriptor(descriptor);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ParseStatDescriptor, AcceptedDescriptors) {
    struct Case {
        std::string descriptor;
        std::string name, values, weights, stat;
        Args args;
    };
    // A comma at the end adds no argument, so "mean(dem,)" equals "mean(dem)". In "q=" nothing
    // follows the sign, which leaves one piece, and the whole text "q=" is taken as a raster name,
    // here the weights.
    const std::vector<Case> cases = {
        {"mean", "", "", "", "mean", {}},
        {"mean(dem)", "", "dem", "", "mean", {}},
        {"m=quantile(dem,q=0.25)", "m", "dem", "", "quantile", {{"q", "0.25"}}},
        {"weighted_mean(dem,pop)", "", "dem", "pop", "weighted_mean", {}},
        {"mean(dem,)", "", "dem", "", "mean", {}},
        {"mean( dem)", "", "dem", "", "mean", {}},
        {"mean(dem )", "", "dem ", "", "mean", {}},  // trailing blanks stay
        {"quantile(dem,q=)", "", "dem", "q=", "quantile", {}},
        {"quantile(q=0.5)", "", "", "", "quantile", {{"q", "0.5"}}},
        {"f(a, b, x=1.5e-3, w=-2)", "", "a", "b", "f", {{"w", "-2"}, {"x", "1.5e-3"}}},
        {"q(a,k==)", "", "a", "", "q", {{"k", ""}}},  // "k==" splits into "k" and ""
        {"q(a,=v)", "", "a", "", "q", {{"", "v"}}},
        {"out_1=sum", "out_1", "", "", "sum", {}},
        {"2=x", "2", "", "", "x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor);
        const StatDescriptor d = parse_stat_descriptor(c.descriptor);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.values, c.values);
        EXPECT_EQ(d.weights, c.weights);
        EXPECT_EQ(d.stat, c.stat);
        EXPECT_EQ(d.args, c.args);
    }
}

TEST(ParseStatDescriptor, RejectedDescriptorsCarryTheirMessage) {
    const std::string p = "Invalid stat descriptor. ";
    struct Case {
        std::string descriptor;
        std::string message;
    };
    // The leftover text is what remains after cutting as many characters from the front as were
    // matched, wherever the match was. In "(dem)" the stat is "dem", three characters go, and "m)"
    // is reported; "=mean" loses "=mea" and leaves "n".
    const std::vector<Case> cases = {
        {"", p + "Descriptor is empty."},
        {"( )", p + "No stat name found."},
        {"=", p + "No stat name found."},
        {"mean(dem,,pop)", p + "Empty argument."},
        {"mean( )", p + "Empty argument."},
        {"mean(,dem)", p + "Empty argument."},
        {"mean(a,b,c)", p + "Expected keyword argument."},
        {"quantile(q=0.5,dem)", p + "Raster name provided after keyword arguments."},
        {"quantile(dem,q=0.5,q=0.7)", p + "Argument q + specified multiple times."},
        {"frac(dem,a=b=c)", p + "Malformed keyword argument: a=b=c"},
        {"frac(dem, a=b=c )", p + "Malformed keyword argument: a=b=c "},
        {"mean()", p + "Failed to parse: ()"},
        {"mean(dem", p + "Failed to parse: (dem"},
        {"count(", p + "Failed to parse: ("},
        {"mean(dem)x", p + "Failed to parse: (dem)x"},
        {"mean(a/b)", p + "Failed to parse: (a/b)"},
        {"mean((a))", p + "Failed to parse: ((a))"},
        {"(dem)", p + "Failed to parse: m)"},
        {"=mean", p + "Failed to parse: n"},
        {"mean x", p + "Failed to parse:  x"},
        {"caf\xc3\xa9", p + "Failed to parse: \xc3\xa9"},  // non-ASCII bytes are not name characters
        // A cut inside a character shows the whole character: "€q" leaves two of its three bytes.
        {"\xe2\x82\xacq", p + "Failed to parse: \xe2\x82\xacq"},
        {"-ab\xe2\x82\xac(c)", p + "Failed to parse: \xe2\x82\xac(c)"},
        // Argument errors are found before the leftover text is reported.
        {"a b(c,,d)", p + "Empty argument."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.descriptor), c.message) << c.descriptor;
    }
}

// Callers that explain a refusal in their own words read which rule failed and on what text.
TEST(ParseStatDescriptor, ErrorsNameTheFaultAndTheTextAtFault) {
    using Fault = DescriptorError::Fault;
    struct Case {
        std::string descriptor;
        Fault fault;
        std::string part;
    };
    // The part is the argument without its leading blanks but with its trailing ones: " c" gives
    // "c", while " dem " gives "dem ".
    const std::vector<Case> cases = {
        {"", Fault::empty, ""},
        {"( )", Fault::no_stat, ""},
        {"mean(dem,,pop)", Fault::empty_argument, ""},
        {"mean(a,b, c)", Fault::third_raster, "c"},
        {"quantile(q=0.5, dem )", Fault::raster_after_option, "dem "},
        {"quantile(dem,q=0.5,q=0.7)", Fault::repeated_option, "q"},
        {"frac(dem, a=b=c)", Fault::malformed_option, "a=b=c"},
        {"mean(dem", Fault::left_over, "(dem"},
        {"-ab\xe2\x82\xac(c)", Fault::left_over, "\xe2\x82\xac(c)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor);
        try {
            parse_stat_descriptor(c.descriptor);
            // Without this a descriptor that parses would pass unnoticed, since the checks are
            // only in the handler.
            ADD_FAILURE() << "parsed";
        } catch (const DescriptorError& e) {
            EXPECT_EQ(e.fault(), c.fault);
            EXPECT_EQ(e.part(), c.part);
        }
    }
}

// No time is measured: a parser that tried every way to split the 10000 letters into groups would
// simply not finish.
TEST(ParseStatDescriptor, LongUnclosedArgumentListFailsAtOnce) {
    const std::string descriptor = "mean(" + std::string(10000, 'a');
    EXPECT_EQ(error_of(descriptor), "Invalid stat descriptor. Failed to parse: (" + std::string(10000, 'a'));
}

// The descriptor language written with the three regular expressions, searched with the standard
// library's engine. Only usable on short texts: the argument-list pattern backtracks exponentially.
StatDescriptor parse_with_regex(const std::string& descriptor) {
    const std::string p = "Invalid stat descriptor. ";
    if (descriptor.empty()) {
        throw std::runtime_error(p + "Descriptor is empty.");
    }
    StatDescriptor d;
    std::string s = descriptor;
    std::smatch m;
    if (std::regex_search(s, m, std::regex("^(\\w+)="))) {
        // The match refers to positions in s, so here and below its text is copied out before s is
        // erased.
        d.name = m[1];
        s.erase(0, m.length(0));
    }
    if (!std::regex_search(s, m, std::regex("=?(\\w+)\\(?"))) {
        throw std::runtime_error(p + "No stat name found.");
    }
    d.stat = m[1];
    // Cuts the length of the name from the front, not the place where it was found. For "mean x"
    // both are the same and " x" remains; for "(dem)" they differ.
    s.erase(0, m.length(1));
    // The class holds no parentheses, so only a list without nesting that closes at the very end
    // matches; "((a))", "()" and "(dem)x" stay in s as leftover text.
    if (std::regex_search(s, m, std::regex("\\(([ ,.=\\w-]+)+\\)$"))) {
        const std::string text = m[1];
        // Again cut from the front: "a b(c)" has become " b(c)", the match "(c)" is three long,
        // and "c)" is left.
        s.erase(0, m.length(0));
        std::vector<std::string> parts;
        // Stops once start reaches the end, so a closing comma yields no part, while ",," yields
        // an empty one that is refused below.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find(',', start), text.size());
            parts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            std::string part = parts[i];
            part.erase(0, part.find_first_not_of(' ') == std::string::npos ? part.size()
                                                                           : part.find_first_not_of(' '));
            if (part.empty()) {
                throw std::runtime_error(p + "Empty argument.");
            }
            std::vector<std::string> pieces;
            for (std::size_t start = 0; start < part.size();) {
                const std::size_t end = std::min(part.find('=', start), part.size());
                pieces.push_back(part.substr(start, end - start));
                start = end + 1;
            }
            // One piece means a raster name, accepted only in the first two positions and before
            // any keyword argument. The whole part is stored, not the piece, so "q=" keeps its
            // sign.
            if (pieces.size() == 1) {
                if (!d.args.empty()) {
                    throw std::runtime_error(p + "Raster name provided after keyword arguments.");
                }
                if (i == 0) {
                    d.values = part;
                } else if (i == 1) {
                    d.weights = part;
                } else {
                    throw std::runtime_error(p + "Expected keyword argument.");
                }
            } else if (pieces.size() == 2) {
                // emplace does not replace an existing key, so its false result reveals the
                // repeated argument.
                if (!d.args.emplace(pieces[0], pieces[1]).second) {
                    throw std::runtime_error(p + "Argument " + pieces[0] + " + specified multiple times.");
                }
            } else {
                throw std::runtime_error(p + "Malformed keyword argument: " + part);
            }
        }
    }
    // A well-formed text is used up by now: "mean(dem)" loses 4 characters for the stat and 5 for
    // the list.
    if (!s.empty()) {
        throw std::runtime_error(p + "Failed to parse: " + s);
    }
    return d;
}

// Failures are part of the outcome, so both parsers must also agree on the message. The arguments
// come from a sorted map, so their order in the text does not depend on the parser.
std::string outcome(StatDescriptor (*parse)(const std::string&), const std::string& descriptor) {
    try {
        const StatDescriptor d = parse(descriptor);
        std::string text = "name=" + d.name + "|values=" + d.values + "|weights=" + d.weights + "|stat=" + d.stat;
        for (const auto& [key, value] : d.args) {
            text += "|" + key + ":" + value;
        }
        return text;
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

// Random texts built from characters and from descriptor-like tokens, so that both malformed and
// well-formed argument lists occur often.
TEST(ParseStatDescriptor, AgreesWithThePatternsOnShortTexts) {
    // Only ASCII tokens: the reference cuts single bytes, whereas the parser reports a cut
    // character whole, so the two would differ on other text.
    const std::vector<std::string> tokens = {"a", "b", "_", "1", "=", "(", ")", ",", " ", ".", "-", "/",
                                             "mean", "dem", "q=0.5", "m=", "(dem", "x)", ",w"};
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<std::size_t> count(0, 8);
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
    for (int n = 0; n < 20000; ++n) {
        std::string descriptor;
        const std::size_t parts = count(rng);
        for (std::size_t i = 0; i < parts; ++i) {
            descriptor += tokens[pick(rng)];
        }
        // Eight tokens can reach 40 characters. The cut keeps the reference's backtracking
        // affordable and also leaves some lists unclosed.
        if (descriptor.size() > 14) {
            descriptor.resize(14);
        }
        ASSERT_EQ(outcome(parse_stat_descriptor, descriptor), outcome(parse_with_regex, descriptor))
            << "descriptor: " << descriptor;
    }
}

}  // namespace
}  // namespace zonix
