// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PhoneLinkWatch.h"
#include "GuiPost.h"

#include <glibmm/main.h>

#include <atomic>

#include "CInterface.h"

namespace tolvane {

struct PhoneLinkWatch::State {
  // GUI thread only.
  CInterface* link = nullptr;
  std::function<void()> onLost;
  sigc::connection io;
  // Written on the GUI thread, read by the requests (to skip the look after them).
  std::atomic<bool> watching{false};
  // The requests using the link now (any thread).
  std::atomic<int> inUse{0};
};

namespace {

using StatePtr = std::shared_ptr<PhoneLinkWatch::State>;
using WeakState = std::weak_ptr<PhoneLinkWatch::State>;

void Fire(const StatePtr& s) {
  s->watching = false;
  s->io.disconnect();
  const std::function<void()> onLost = std::move(s->onLost);
  s->onLost = nullptr;
  if (onLost) onLost();
}

void Arm(const StatePtr& s, bool readable);

// How often a link with bytes nobody asked for is looked at (it cannot be watched for
// readable bytes then, which are there already).
constexpr unsigned kStrayBytesCheckMs = 1000;

// A hang-up, an error, or bytes on the socket while no request uses it; or the periodic look
// after bytes nobody asked for.
bool OnSocketEvent(const WeakState& weak) {
  const StatePtr s = weak.lock();
  if (!s || !s->watching) return false;
  // A request began meanwhile: it reads what came. The watch is set again after it.
  if (s->inUse > 0) return false;
  if (s->link->LinkGone()) {
    Fire(s);
    return false;
  }
  // Bytes nobody asked for, on a link that is still there: they stay for the next request
  // to read, and the link is looked at once a second until that request has ended.
  Arm(s, false);
  return false;
}

void Arm(const StatePtr& s, bool readable) {
  s->io.disconnect();
  if (!s->watching || s->inUse > 0 || s->link->connSocket == 0) return;
  const WeakState weak = s;
  if (!readable) {
    s->io = Glib::signal_timeout().connect([weak] { return OnSocketEvent(weak); },
                                           kStrayBytesCheckMs);
    return;
  }
  s->io = Glib::signal_io().connect([weak](Glib::IOCondition) { return OnSocketEvent(weak); },
                                    s->link->connSocket,
                                    Glib::IO_IN | Glib::IO_HUP | Glib::IO_ERR);
}

}  // namespace

PhoneLinkWatch::PhoneLinkWatch() : state_(std::make_shared<State>()) {}

PhoneLinkWatch::~PhoneLinkWatch() { Stop(); }

void PhoneLinkWatch::Start(CInterface& link, std::function<void()> onLost) {
  Stop();
  state_->link = &link;
  state_->onLost = std::move(onLost);
  state_->watching = true;
  if (link.LinkGone()) {
    Fire(state_);
    return;
  }
  Arm(state_, true);
}

void PhoneLinkWatch::Stop() {
  state_->watching = false;
  state_->io.disconnect();
  state_->onLost = nullptr;
  state_->link = nullptr;
}

bool PhoneLinkWatch::Watching() const { return state_->watching; }

void PhoneLinkWatch::Begin() { ++state_->inUse; }

void PhoneLinkWatch::End() {
  --state_->inUse;
  if (!state_->watching) return;
  // Looked at on the GUI thread once the request is over: it may have found the link broken
  // or silent, or the phone may have closed it meanwhile.
  const WeakState weak = state_;
  PostToGui([weak] {
    const StatePtr s = weak.lock();
    if (!s || !s->watching || s->inUse > 0) return;
    if (s->link->LinkGone()) {
      Fire(s);
    } else {
      Arm(s, true);
    }
  });
}

}  // namespace tolvane
