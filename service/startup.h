// The entry of agent.cgi: root check, options, socket, base directory, daemon,
// user switch, request loop. Returns the process exit status.
#pragma once

int runAgent(int argc, char** argv);
