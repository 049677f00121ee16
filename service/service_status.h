// What the service manager is told (systemd's notification protocol, when
// NOTIFY_SOCKET names a socket): READY=1 once the agent accepts, STOPPING=1 at
// a stop (from the stop handler), and a STATUS= line with the serving
// processes, the requests they served and the transactions in flight, which
// `systemctl status` shows. Without NOTIFY_SOCKET nothing is sent.
//
// The counts live on a small board in memory shared across fork: every
// serving process writes its own slot, the process the service manager knows
// (the supervisor, or the only process) reads them all. Nothing here throws
// once the board is made; a message that cannot be sent is dropped.
#pragma once

#include <string>

// Reads NOTIFY_SOCKET and removes it from the environment (no utility may
// talk to the service manager in the agent's name). Call as root, before the
// user switch.
void openServiceNotifier();
// The connected notification socket, -1 without one.
int serviceNotifierFd();
// In a serving process under a supervisor: only the supervisor speaks.
void closeServiceNotifier();
// Sends newline-separated assignments ("READY=1", ...).
void notifyService(const std::string& assignments);

// Room for processes serving processes, before any is forked; from then on
// the transactions this process enters show in slot 0. CriticalError when no
// shared memory can be had.
void makeStatusBoard(unsigned processes);
// In a serving process: its slot from now on; the count of requests goes on
// from the process it replaces.
void takeStatusSlot(unsigned index);
// The id of the transaction this process is in ("" for none), for its slot;
// the request handler calls it as its transactions start and end.
void showTransaction(const std::string& id) noexcept;
// The request loop calls this after every request.
void noteRequestServed();

// Signs of life for the watchdog, on the monotonic clock: a serving process
// shows its own from every wait (the heartbeat); the supervisor marks a slot
// as it starts a process in it, and reads how long each has been silent.
void showSignOfLife() noexcept;
void markSignOfLife(unsigned index);
long long msSinceSignOfLife(unsigned index);

// "Serving processes: 4, requests served: 120, in flight: t1, t2".
std::string statusText();
// A warning every status line ends with from now on ("" for none). Set
// before the serving processes fork.
void setStatusWarning(const std::string& warning);
// While agents that a reload replaced finish their requests, the status
// line ends with "; previous agent: 2 processes finishing 3 requests"; 0
// processes drop the part.
void setPreviousAgentStatus(unsigned processes, unsigned requests);
// Sends STATUS= when the text changed since it was last sent.
void publishStatus();
// Sends STATUS= whether or not it changed.
void republishStatus();
