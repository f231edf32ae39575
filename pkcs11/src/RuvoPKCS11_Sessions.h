// Session records: handles are 1-based positions in the slot's list; closed records stay
// in the list, free, and are reused.
#pragma once
#include "pk11_globaldata.h"

CK_RV GenerateSession(CK_SLOT_ID slotID, CK_STATE state, CK_VOID_PTR pApplication,
                      CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);

// CKR_OK with the record; CKR_SESSION_HANDLE_INVALID when no record has the handle;
// CKR_SESSION_CLOSED when the record is free.
CK_RV GetSession(CK_SESSION_HANDLE hSession, SESSION** ppSession);

// Clears a record to free (closing a kept login connection without a word).
void ClearSession(SESSION& session);

// Sets every open session's state: the login is module-wide.
void SetOpenSessionsState(CK_STATE state);

// Releases every record of the list.
void FreeSessionList(std::vector<std::unique_ptr<SESSION>>& sessions);
