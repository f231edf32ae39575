// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// One subject of the comparison: a loaded module, the slot of the current card, a read-only
// session with its certificate found, and the PKCS#11 calls that are timed. Every call returns
// the module's CK_RV; nothing here measures time.
#include "BenchOptions.h"
#include "LoadedModule.h"

#include <string>
#include <vector>

class BenchSubject {
public:
    explicit BenchSubject(SubjectSetting setting) : setting_(std::move(setting)) {}
    ~BenchSubject();
    BenchSubject(const BenchSubject&) = delete;
    BenchSubject& operator=(const BenchSubject&) = delete;

    const std::string& name() const { return setting_.name; }
    const std::string& error() const { return error_; }
    bool ready() const { return ready_; }
    CK_ULONG objectCount() const { return objectCount_; }

    bool Load();
    // Finds the card's slot, opens the session, finds the certificate and counts the objects.
    bool PreparePhase(const std::string& card);
    void EndPhase();

    CK_RV GetSlotList();
    CK_RV GetSlotInfo();
    CK_RV OpenAndCloseSession();
    CK_RV FindAllObjects();         // Init, Find until empty, Final
    CK_RV FindInit();               // the parts of the above, for timing Init alone
    CK_RV FindRestAndFinal();
    CK_RV GetCertificateValue();
    CK_RV Login();
    CK_RV Logout();
    CK_RV LoginForSigning();        // log in (if needed) and find the private key
    CK_RV SignDigestInfo();         // C_SignInit + C_Sign, CKM_RSA_PKCS, 51-byte DigestInfo

private:
    CK_RV FindFirst(CK_OBJECT_CLASS objectClass, const std::string& label, CK_OBJECT_HANDLE& found);
    bool Fail(const std::string& why);

    SubjectSetting setting_;
    LoadedModule module_;
    CK_FUNCTION_LIST* f_ = nullptr;
    bool ready_ = false;
    std::string error_;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
    std::vector<unsigned char> certificateBuffer_;
    CK_ULONG objectCount_ = 0;
    bool loggedIn_ = false;
};
