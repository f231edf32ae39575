// SPDX-License-Identifier: LGPL-2.1-or-later
// The two ends of the request in progress, watched while it waits for the user: when the
// client goes away or the phone ends the link, the prompt on screen closes by itself, so
// that the request ends instead of holding the card lock for an answer nobody waits for.
// Set by the request around its exchange (one request at a time: it holds the card lock);
// -1 for an end that is not watched.
#pragma once

namespace tolvane {

class RequestEnds {
 public:
  RequestEnds(int client, int phone);
  ~RequestEnds();
  RequestEnds(const RequestEnds&) = delete;
  RequestEnds& operator=(const RequestEnds&) = delete;

  // The ends being watched now (-1 each when no request is).
  static void Watched(int& client, int& phone);
};

}  // namespace tolvane
