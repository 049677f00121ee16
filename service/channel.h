// The channel between the intake and one serving process: a SOCK_SEQPACKET
// pair made by the supervisor before it forks the process, one end each.
//
// The intake sends a keyed request (its connection's descriptor and what
// was read of it) only to a process that is idle, so at most one request is
// on its way to a process; the process answers each with one message when
// it is done, giving the connection back when it is kept or still has to
// be drained. A message carries its bytes inline up to kInlineBytes, beyond
// that in a sealed memory file passed beside the connection.
//
// A descriptor that the receiver had no room for (MSG_CTRUNC) is never
// dropped silently: the message says so, and its receiver logs it.
#pragma once

#include <string>

#include "request/fastcgi_connection.h"
#include "runtime/fd.h"

struct ChannelEnds {
    FileDescriptor intake;
    FileDescriptor serving;
};

// Both ends closed on exec; the intake's is non-blocking. Throws
// tarvo::SystemError when the system refuses a pair.
ChannelEnds makeChannel();

// What a serving process does with the connection after its answer.
enum class GivenBack : unsigned char {
    Nothing = 0,  // closed (or broken) by the serving process
    Kept = 1,     // the web server keeps it: the intake waits for its next request
    Drain = 2,    // its sending side is shut: the intake drops what still comes
};

// Intake -> serving process. False with errno when it could not be sent.
bool sendRequest(int channel, int socket, const PassedRequest& request);
// Serving process -> intake; socket is -1 for GivenBack::Nothing. False with
// errno when it could not be sent (the intake is gone).
bool sendDone(int channel, GivenBack what, int socket, const std::string& buffered);

struct ChannelMessage {
    enum class Kind { Request, Done, Nothing, Closed } kind = Kind::Nothing;
    FileDescriptor socket;
    PassedRequest request;   // Request
    GivenBack givenBack = GivenBack::Nothing;  // Done
    std::string buffered;    // Done
    // The message carried a connection that the receiver had no descriptor
    // left for: the kernel has closed it.
    bool descriptorDropped = false;
};

// The next message, without waiting when the channel is non-blocking:
// Nothing when none is there, Closed when the other end is gone. Throws
// tarvo::SystemError for a receive that failed or a message that is not
// whole (a descriptor it carried was dropped for want of room, a memory
// file that cannot be read).
ChannelMessage receiveMessage(int channel);
