// Client-supplied names shown in messages and log lines: bytes that could
// break a line or hide in a terminal are written as \xNN, so a refused name is
// shown exactly and cannot forge a log line.
#pragma once

#include <cstdio>
#include <string>

inline std::string printableName(const std::string& name) {
    std::string shown;
    shown.reserve(name.size());
    for (unsigned char byte : name) {
        if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}
