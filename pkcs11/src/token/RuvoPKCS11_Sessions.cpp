// SPDX-License-Identifier: LGPL-2.1-or-later
#include "token/RuvoPKCS11_Sessions.h"

#include <atomic>

#include "ResultCodes.h"
#include "link/RuvoPKCS11_ServiceConnection.h"

namespace {

// Serials of session openings, unique for the life of the process (across C_Finalize).
std::atomic<uint64_t> lastSerial{0};

}  // namespace

CK_RV GenerateSession(CK_SLOT_ID, CK_STATE state, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                      CK_SESSION_HANDLE_PTR phSession) {
  auto& sessions = cryptokiMain.slot.sessions;
  size_t position = 0;
  while (position < sessions.size() && sessions[position]->inUse) ++position;
  // The search stopped at the first free record, or ran off the end when all are in use. With
  // records 1 and 3 open and 2 free, position is 1 and the new session gets handle 2.
  if (position == sessions.size()) {
    sessions.push_back(std::make_unique<SESSION>());
  } else {
    // A reused record may still carry the search, signing or login state of its last opening.
    ClearSession(*sessions[position]);
  }
  SESSION& s = *sessions[position];
  s.inUse = true;
  // The handle may be the same as that of a closed session; the serial never is.
  s.serial = ++lastSerial;
  s.handle = position + 1;
  s.state = state;
  s.pApplication = pApplication;
  s.Notify = Notify;
  *phSession = s.handle;
  ++cryptokiMain.slot.sessionCount;
  return CKR_OK;
}

CK_RV GetSession(CK_SESSION_HANDLE hSession, SESSION** ppSession) {
  auto& sessions = cryptokiMain.slot.sessions;
  // Zero is tested first because hSession - 1 would wrap. With two records, handle 3 is invalid,
  // while handle 2 with a free record is reported as closed.
  if (hSession == 0 || hSession > sessions.size()) return CKR_SESSION_HANDLE_INVALID;
  SESSION* s = sessions[hSession - 1].get();
  if (!s->inUse) return CKR_SESSION_CLOSED;
  *ppSession = s;
  return CKR_OK;
}

void ClearSession(SESSION& session) {
  // Has to precede the reset, which replaces loginLink and would drop the connection without
  // telling the service.
  EndKeptLogin(session);
  session = SESSION();
}

bool EndKeptLogin(SESSION& session) {
  if (!session.loginLink.Valid()) return false;
  GiveUpExchange(session.loginLink);
  return true;
}

bool EndKeptLogins(const SESSION* except) {
  bool ended = false;
  for (auto& s : cryptokiMain.slot.sessions) {
    // The test against `except` comes first, so that session's exchange is left alone. The loop
    // goes on after a hit, since several records may keep a link.
    if (s.get() != except && EndKeptLogin(*s)) ended = true;
  }
  return ended;
}

bool AnyOtherSessionOpen(const SESSION& except) {
  for (const auto& s : cryptokiMain.slot.sessions) {
    if (s->inUse && s.get() != &except) return true;
  }
  return false;
}

void SetOpenSessionsState(CK_STATE state) {
  for (auto& s : cryptokiMain.slot.sessions) {
    // Free records are skipped; GenerateSession gives them their state when they are reused.
    if (s->inUse) s->state = state;
  }
}

// Every SESSION pointer obtained from GetSession dangles after this.
void FreeSessionList(std::vector<std::unique_ptr<SESSION>>& sessions) { sessions.clear(); }
