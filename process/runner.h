// The one way the agent starts a program: a child with pipes for its standard
// input, output and error, fed and drained together until every pipe is
// closed, then reaped. Synchronous, no time limit.
#pragma once

#include <map>
#include <string>
#include <vector>

// Variables set in the child, in ascending name order, on top of the agent's
// environment.
using EnvAdditions = std::map<std::string, std::string>;

// Runs path with args as its whole argument vector (the caller chooses
// args[0]), writes input to its standard input and appends its standard output
// and error to output and error. Returns the exit status (0-255), -1 for a
// child ended by a signal, or the errno value when the runner itself failed;
// then error is replaced by "A fatal error has occured: %s\nThe program has put
// on stderr the following:\n%s" and one ERROR line is logged. Never throws a
// system error.
int runProgram(const std::string& path, const std::vector<std::string>& args,
               const std::string& input, std::string& output, std::string& error,
               const EnvAdditions& env);
