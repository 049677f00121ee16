/*
 * Tests a name by plain string searches, with no filesystem lookup.
 */
#include "runtime/plain_name.h"

bool isPlainName(const std::string& name) {
    // A std::string can hold a NUL byte, which would end the path early in a system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
