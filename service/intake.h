// The intake: one event loop in the supervisor that owns every connection
// not being served. It accepts, reads each request's variables without ever
// waiting on a client, checks the front-end key as soon as it has come,
// refuses what fails before the key, answers management records, holds the
// connections that web servers keep between requests and drains the ones
// being closed; a keyed, complete request goes to an idle serving process,
// which only executes it and gives a kept connection back. The same loop
// feeds the service manager's watchdog, restarts serving processes and
// carries out the stop.
//
// The parts of the loop stand in files of their own: intake_loop.cpp (the
// loop), intake_accept.cpp (accepting and the caps), key_gate.cpp (the key and
// the refusals before it), dispatch.cpp (serving processes and what they give
// back) and intake_stop.cpp (the stop).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "protocol/handler.h"
#include "protocol/refusal.h"
#include "request/connection_deadline.h"
#include "request/fastcgi_connection.h"
#include "service/serving_processes.h"
#include "service/succession.h"

enum class IntakeEnd {
    Stopped,         // told to stop; what was in flight was answered or given up by the stop deadline
    ListenerFailed,  // the listening socket failed; logged
    HandedOver,      // a reload's new agent took the socket; this one finished what it held
};

class Intake {
public:
    // Connections not yet keyed (or waiting for a serving process), for the
    // whole agent; beyond it the one waiting longest is given up.
    static constexpr std::size_t kMaxPending = 1024;
    // Bytes of variables that connections without their key may hold
    // together; beyond it the oldest of them is given up.
    static constexpr std::size_t kUnkeyedBudget = 16 * 1024 * 1024;
    // How long a connection that has sent nothing may stay after a stop: a
    // web server sends its request as it connects.
    static constexpr long long kSilentGraceAtStopMs = 1000;

    Intake(int listenSocket, const HandlerSettings& settings, ServingProcesses& processes, Succession& succession);
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    IntakeEnd run();
    // In a process just forked: the connections are the intake's alone.
    void forgetInChild();

private:
    // A connection the intake reads: fresh, reading or kept. Its request's
    // variables are due by deadlineMs (the client timeout from its accept,
    // or from its last answer for a kept one).
    struct Held {
        std::unique_ptr<FastCgiConnection> connection;
        long long deadlineMs;
        long long sinceMs;
    };
    // A connection closed after its answer, dropping what still comes.
    struct Draining {
        FileDescriptor socket;
        long long untilMs;
        std::size_t dropped;
    };

    // intake_loop.cpp
    struct Ready;
    bool waitForWork(Ready& ready);
    bool aProcessIsFree() const;
    int pollTimeout();
    void turn(const Ready& ready);
    void giveBackFreedMemory();
    bool finished();
    void readReady(const std::vector<const FastCgiConnection*>& ready);
    void giveUpLate();
    std::size_t indexOf(const FastCgiConnection* connection) const;
    void remove(std::size_t index);

    // intake_accept.cpp
    enum class Accepted { One, NoneNow, ListenerFailed };
    bool acceptConnections();
    Accepted acceptOne();
    void admit(std::unique_ptr<FastCgiConnection> connection, long long deadlineMs);
    std::size_t pendingCount() const;
    std::size_t keptCount() const;
    void makeRoom();
    bool closeOldestIdleKept();
    void keepWithinKeptCap();
    void keepWithinUnkeyedBudget();

    // key_gate.cpp
    bool advance(std::size_t index, bool untilDrained);
    bool passesKeyGate(FastCgiConnection& connection);
    void refuseBeforeKey(FastCgiConnection& connection, const std::string& reason, const RequestError& refusal);
    void refuseUnstarted(FastCgiConnection& connection, const RequestError& refusal);

    // dispatch.cpp
    void dispatch();
    void takeWhatCameBack(ServingSlot& slot);
    void keepGivenBack(FileDescriptor socket, const std::string& buffered);
    void drainGivenBack(FileDescriptor socket);
    void readDraining(const std::vector<int>& ready);
    void endLateDrains();

    // intake_reload.cpp: the agent a reload replaces, and the one that
    // replaces it.
    struct Predecessor {
        FileDescriptor link;
        pid_t pid;
        unsigned processes;
        unsigned requests;
    };
    void openControlSocket();
    void announceServing();
    void hearReloadCommand();
    void takeSuccessor();
    void hearSuccessor();
    void grantSocket(const std::string& socketPath);
    void handOver(pid_t successor);
    bool passOnToSuccessor(FileDescriptor& socket, const std::string& buffered, unsigned served);
    void passOnIdleHeld();
    void reportFinishing();
    bool handOverFinished() const;
    void sayHandOverEnded() const;
    void hearPredecessor(std::size_t index);
    void stopOtherAgents();
    void showPredecessors();

    // intake_stop.cpp
    void beginStop();
    void closeIdleAtStop();
    bool stopFinished() const;
    void giveUpAtStopDeadline();
    void giveUpAtStop(FastCgiConnection& connection);
    bool startProcessesForTheStop();

    int listenSocket_;
    // Every request's front-end key is checked here before a serving process
    // sees it.
    const HandlerSettings settings_;
    ServingProcesses& processes_;
    StopDeadline stop_;
    ConnectionLimits limits_;
    RefusalLog refusals_;
    std::vector<Held> held_;
    // Keyed requests waiting for an idle serving process, in their order.
    std::deque<std::unique_ptr<FastCgiConnection>> keyed_;
    std::vector<Draining> draining_;
    long long acceptPausedUntilMs_ = 0;
    bool stopping_ = false;
    bool listenerFailed_ = false;
    bool channelsClosed_ = false;
    long long silentGraceUntilMs_ = 0;
    // When serving processes that outlive the stop are ended.
    long long killAtMs_ = 0;
    unsigned startedForTheStop_ = 0;
    // The most connections held since memory was last given back.
    std::size_t highWater_ = 0;

    Succession& succession_;
    // Where an agent that replaces this one connects, and the one that does.
    FileDescriptor control_;
    FileDescriptor successor_;
    pid_t successorPid_ = 0;
    bool handedOver_ = false;
    // What the hand-over left this agent to finish, and what it reported.
    unsigned processesAtHandOver_ = 0;
    unsigned requestsAtHandOver_ = 0;
    unsigned finishedSinceHandOver_ = 0;
    unsigned reportedProcesses_ = 0;
    unsigned reportedRequests_ = 0;
    // Agents this one replaced that still finish their requests.
    std::vector<Predecessor> predecessors_;
};
