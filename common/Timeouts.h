// SPDX-License-Identifier: LGPL-2.1-or-later
// How long each side waits for the other, one block per link (the size limits are in
// FrameLimits.h). Every bound here is what keeps a peer that went quiet from holding us: a
// wait that is not bounded by one of these ends only with its peer. Tests shorten some of
// them through the fields that take their defaults from here (CApp, ConnectSchedule).
#pragma once
#include <chrono>

namespace tolvane {

// --- The paired phone link (the wizard's core object) ---
// A healthy phone is never silent for long while a request waits for it: it reports the card
// absent while it waits for the card, and answers a PIN or a confirmation within seconds of
// the card's work; it gives up by itself after 60 s without an answer from us. Beyond this
// without a byte the phone is frozen or gone, and the request ends.
constexpr unsigned kPhoneSilenceMs = 60000;
// Keepalive finds a link whose packets are lost within idle + interval x probes seconds
// (25 s), while idle or waiting.
constexpr unsigned kKeepAliveIdleSeconds = 10;
constexpr unsigned kKeepAliveIntervalSeconds = 5;
constexpr unsigned kKeepAliveProbes = 3;
// A send is bounded too, so that no exit waits on a dead link.
constexpr unsigned kPhoneSendBoundMs = 5000;
// The phone needs this between the close command and the link's end to read the command.
constexpr unsigned kResetPauseMs = 1000;
// The phone gets a moment after a bad frame in a signature before the next is read.
constexpr unsigned kBadFramePauseMs = 2000;
// How long the end of a run may take once the session ended (a logout), at the longest: the
// service's stop waits up to about 10 s for a request that holds the card, the close command
// 1 s; past it the process ends all the same.
constexpr unsigned kSessionEndBoundSeconds = 20;

// --- A module's request, as the service serves it ---
// How long a PIN exchange waits for the client's next PIN transfer (after a wrong PIN a
// person retypes it in the application) before it gives up and lets the card lock go.
constexpr unsigned kPinWaitMs = 60000;

// --- WiFi pairing ---
// Anyone on the network can connect to the pairing port: a connection gets this long to
// deliver its whole announcement, so that none of them holds pairing up.
constexpr std::chrono::milliseconds kAnnouncementWait{10000};
// The connection back to an announced address: one that fails or does not come within this
// was not the phone's announcement.
constexpr int kConnectBackMs = 3000;

// --- USB pairing (adb) ---
// "adb kill-server" runs on the GUI thread at the end; it must not hold the program.
constexpr int kAdbKillServerMs = 5000;

}  // namespace tolvane

namespace tolvane::service {

// --- The local link, service side ---
// How long the service waits for a module at each step of the local link that depends on it
// alone: the rest of the 26 bytes of a rendezvous, the connection on the client path, the
// request header and the payload. A module that went away in between (killed between its two
// connects) then costs nothing after this bound: its path is removed and nothing waits for it.
constexpr std::chrono::milliseconds kClientWait{10000};
// A request thread that finished waits this long for the next request before it ends, so
// that a burst of requests does not pay for a new thread each.
constexpr std::chrono::seconds kRequestThreadIdleLife{5};
// The listener's start waits this long for a request of an earlier run to let the card go.
constexpr std::chrono::seconds kSnapshotWait{2};
// StopThread lets a request finish by itself this long before it shuts the phone link down,
// and then waits this long for the request to give up.
constexpr std::chrono::milliseconds kRequestGrace{200};
constexpr std::chrono::seconds kRequestEnd{10};

}  // namespace tolvane::service

// --- The local link, module side ---
// Every connect is bounded: a listener that does not take it (a full backlog) is no service
// once this time is up. The service closes the rendezvous connection once the client path
// listens; the module waits that long for it, and tries the client path with growing waits.
namespace tolvane::module {

constexpr int kRendezvousConnectMs = 1000;
constexpr int kClientPathAttemptMs = 200;
constexpr int kRendezvousCloseWaitMs = 1000;
constexpr unsigned kClientPathAttempts = 40;
constexpr unsigned kClientPathStepMicroseconds = 100000;  // wait before attempt k: k steps

// A search whose certificate list is refused asks again after a probe: at once, then after
// these waits, for a worker that still ends a request given up just now.
constexpr unsigned kListRetryWaitsMs[] = {0, 100, 300};

}  // namespace tolvane::module
