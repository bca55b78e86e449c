// SPDX-License-Identifier: BSD-2-Clause
// Runs a program or a function in a child process and collects what it
// wrote and how it ended.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <functional>
#include <string>
#include <vector>

namespace testproc {

struct Outcome {
    int status = -1;        // exit status, or -1 when killed by a signal
    int signal = 0;         // the signal that ended it, or 0
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs argv[0] with the arguments; env entries "NAME=value" are added to the
// environment (an entry "NAME" alone removes it). Standard input is empty.
Outcome run(const std::vector<std::string> &argv,
            const std::vector<std::string> &env = {});

// Runs body in a forked child whose exit status is what body returns.
Outcome run_child(const std::function<int()> &body);

// The built x509tool with the arguments.
Outcome run_tool(const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {});

}  // namespace testproc

#endif
