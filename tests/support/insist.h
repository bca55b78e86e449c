// SPDX-License-Identifier: BSD-2-Clause
// What a failed INSIST reports, for death tests of checks that live in
// headers and other sources, where the test's own __LINE__ cannot reach:
// the check's line is looked up in the source tree when the test runs.
#ifndef TESTS_SUPPORT_INSIST_H
#define TESTS_SUPPORT_INSIST_H

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace insist {

// text with every character that a POSIX extended regular expression
// gives a meaning to taken literally.
inline std::string literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// A regular expression for the whole report of the one INSIST(expr) in
// the source file path (relative to the source tree), as EXPECT_DEATH
// matches it. Throws when the file does not hold exactly one such check.
inline std::string report(const std::string &path, const std::string &expr)
{
    std::ifstream in(X509TOOL_SOURCE_DIR "/" + path);
    if (!in)
        throw std::runtime_error("insist: cannot read " + path);
    const std::string check = "INSIST(" + expr + ");";
    int found = 0;
    int number = 0;
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        if (line.find(check) != std::string::npos) {
            found++;
            number = n;
        }
    }
    if (found != 1)
        throw std::runtime_error("insist: " + std::to_string(found) + " lines of " + path +
                                 " hold " + check);
    return "^" + literal(path + ":" + std::to_string(number) + ": insist '" + expr + "' failed") +
           "\n";
}

}  // namespace insist

#endif
