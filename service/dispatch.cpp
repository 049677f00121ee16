#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "runtime/log.h"
#include "security/front_end_key.h"
#include "service/channel.h"
#include "service/intake.h"

// Each keyed request goes to an idle serving process as soon as there is
// one, in the order the requests became complete: exactly one process
// learns of each. The lowest idle slot first, so that the processes that
// serve stay warm.
void Intake::dispatch() {
    if (channelsClosed_) return;
    for (ServingSlot& slot : processes_.slots()) {
        if (keyed_.empty()) return;
        if (slot.pid < 0 || slot.busy || !slot.channel.valid()) continue;
        FastCgiConnection& connection = *keyed_.front();
        if (!sendRequest(slot.channel.get(), connection.fd(), connection.passOn())) {
            // The request stays first in line for another process.
            processes_.endUnreachable(slot, std::string("cannot be given a request: ") + std::strerror(errno));
            continue;
        }
        slot.busy = true;
        keyed_.pop_front();
    }
}

void Intake::takeWhatCameBack(ServingSlot& slot) {
    while (slot.channel.valid()) {
        ChannelMessage message;
        try {
            message = receiveMessage(slot.channel.get());
        } catch (const std::exception& error) {
            processes_.endUnreachable(slot, std::string("sent what the intake cannot read: ") + error.what());
            return;
        }
        switch (message.kind) {
            case ChannelMessage::Kind::Nothing:
                return;
            case ChannelMessage::Kind::Closed:
                // The process has ended or is ending: its end is reaped.
                slot.channel.reset();
                return;
            case ChannelMessage::Kind::Request:
                processes_.endUnreachable(slot, "sent a request to the intake");
                return;
            case ChannelMessage::Kind::Done:
                break;
        }
        slot.busy = false;
        if (handedOver_) ++finishedSinceHandOver_;
        if (message.descriptorDropped) {
            logErrorQuietly("A connection given back by a serving process was closed: no descriptor left for it");
            continue;
        }
        if (!message.socket.valid()) continue;
        if (message.givenBack == GivenBack::Kept) {
            keepGivenBack(std::move(message.socket), message.buffered);
        } else if (message.givenBack == GivenBack::Drain) {
            drainGivenBack(std::move(message.socket));
        }
    }
}

// A kept connection waits for its next request here, within the client
// timeout; its next request is keyed on its own. At a stop one with nothing
// of a next request on it is closed at once.
void Intake::keepGivenBack(FileDescriptor socket, const std::string& buffered) {
    if (handedOver_ && passOnToSuccessor(socket, buffered, 1)) return;
    auto connection = std::make_unique<FastCgiConnection>(std::move(socket), limits_, kFrontEndKeyParameter, buffered);
    if (stopping_ && !connection->carriesRequest()) {
        pollfd arrived = {connection->fd(), POLLIN, 0};
        if (retryOnEintr([&] { return ::poll(&arrived, 1, 0); }) == 0) return;
    }
    held_.push_back({std::move(connection), deadline::afterSeconds(settings_.clientTimeout), deadline::nowMs()});
    keepWithinKeptCap();
}

void Intake::drainGivenBack(FileDescriptor socket) {
    draining_.push_back({std::move(socket), deadline::nowMs() + FastCgiConnection::kDrainMs, 0});
}

void Intake::readDraining(const std::vector<int>& ready) {
    for (const int fd : ready) {
        const auto found = std::find_if(draining_.begin(), draining_.end(),
                                        [fd](const Draining& draining) { return draining.socket.get() == fd; });
        if (found != draining_.end() && !dropArrived(found->socket.get(), found->dropped)) draining_.erase(found);
    }
}

void Intake::endLateDrains() {
    const long long now = deadline::nowMs();
    draining_.erase(std::remove_if(draining_.begin(), draining_.end(),
                                   [now](const Draining& draining) { return draining.untilMs <= now; }),
                    draining_.end());
}
