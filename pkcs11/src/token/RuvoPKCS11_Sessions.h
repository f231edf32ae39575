// SPDX-License-Identifier: LGPL-2.1-or-later
// Session records: handles are 1-based positions in the slot's list; closed records stay
// in the list, free, and are reused.
#pragma once
#include "token/RuvoPKCS11_StateRecords.h"

// Opens a session in the first free record (or a new one at the end): CKR_OK with its
// handle in *phSession and a serial of its own. Running out of memory throws std::bad_alloc,
// which the entry frame answers with CKR_HOST_MEMORY. The slot identifier is not stored.
CK_RV GenerateSession(CK_SLOT_ID slotID, CK_STATE state, CK_VOID_PTR pApplication,
                      CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);

// CKR_OK with the record; CKR_SESSION_HANDLE_INVALID when no record has the handle;
// CKR_SESSION_CLOSED when the record is free. *ppSession is written only on CKR_OK. The
// record stays where it is while the module is initialised (an entry point that let go of
// the lock compares its serial to know it is still the same session).
CK_RV GetSession(CK_SESSION_HANDLE hSession, SESSION** ppSession);

// Clears a record to free. A kept login connection is ended as EndKeptLogin ends it.
void ClearSession(SESSION& session);

// Ends the login exchange a session keeps open for another PIN: tells the service that we
// give up (a PIN transfer {0x80090036, 0}) and closes it, so that its worker lets go of the
// card. Nothing happens when the session keeps none. True when one was ended.
bool EndKeptLogin(SESSION& session);

// Ends every kept login exchange but the one of `except` (null: all of them). Called before
// any other exchange with the service: a worker still waiting for a PIN holds the card.
// True when any was ended.
bool EndKeptLogins(const SESSION* except);

// Sets every open session's state: the login is module-wide.
void SetOpenSessionsState(CK_STATE state);

// Releases every record of the list (kept login connections are closed without a word).
void FreeSessionList(std::vector<std::unique_ptr<SESSION>>& sessions);

// True when any record but `except` is open.
bool AnyOtherSessionOpen(const SESSION& except);
