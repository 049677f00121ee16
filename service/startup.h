// The entry of agent.cgi: root check, options, socket, base directory, daemon,
// user switch, then serving: one process, or a supervisor of several.
// Returns the process exit status.
#pragma once

int runAgent(int argc, char** argv);
