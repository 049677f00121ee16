// Client-supplied names shown in messages and log lines: bytes that could
// break a line or hide in a terminal are written as \xNN, so a refused name is
// shown exactly and cannot forge a log line.
#pragma once

#include <string>

#include "runtime/log.h"

inline std::string printableName(const std::string& name) { return escapeControlBytes(name, true); }
