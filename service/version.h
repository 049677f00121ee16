// The agent's version, as --version prints it.
#pragma once

// Defined in a translation unit of its own, so that a build of another
// version (the package test's upgrade) differs from this one in that unit
// alone.
const char* agentVersion();
