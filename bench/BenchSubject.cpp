// SPDX-License-Identifier: LGPL-2.1-or-later
#include "BenchSubject.h"

#include <cstring>

namespace {

// A SHA-256 DigestInfo (19-byte prefix + 32-byte hash), as TLS 1.2 client authentication signs.
const unsigned char kDigestInfo[51] = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
    0x05, 0x00, 0x04, 0x20,
    0x5b, 0x1e, 0x3c, 0x9a, 0x70, 0x21, 0x44, 0xd8, 0x0f, 0x6e, 0xa2, 0x13, 0x97, 0xc4, 0x58, 0x3b,
    0xe1, 0x09, 0x7d, 0x62, 0xaa, 0x35, 0xf0, 0x8c, 0x41, 0xd7, 0x2e, 0x96, 0x0b, 0x73, 0xc5, 0x1f};

// The search resumes behind the inserted card, so a card that itself contains the marker can't
// cause an endless loop. With card "B", "ID %card%" becomes "ID B" and the search goes on at index
// 4.
std::string Substitute(std::string text, const std::string& card) {
    const std::string marker = "%card%";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + card.size()))
        text.replace(at, marker.size(), card);
    return text;
}

}  // namespace

// The session has to be closed here, before the members are destroyed: module_ finalizes and
// unloads the library that f_ points into.
BenchSubject::~BenchSubject() { EndPhase(); }

// Always returns false, so that callers can record the reason and leave in one statement.
bool BenchSubject::Fail(const std::string& why) {
    error_ = why;
    ready_ = false;
    return false;
}

// f_ is set only after a complete load. Its being null is how PreparePhase and EndPhase recognize
// a subject without a usable module.
bool BenchSubject::Load() {
    if (!module_.Load(setting_.modulePath)) return Fail(module_.error());
    f_ = module_.Functions();
    return true;
}

// Ends the previous phase first, so it can be called once per card. A failure part way may leave
// the session open; the next EndPhase closes it.
bool BenchSubject::PreparePhase(const std::string& card) {
    EndPhase();
    error_.clear();
    // error_ was just cleared, so the load error is fetched again from the module for each phase.
    if (!f_) return Fail(module_.error());
    if (!module_.FindSlot(Substitute(setting_.tokenLabel, card), slot_)) return Fail(module_.error());
    CK_RV rv = f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_);
    if (rv != CKR_OK) return Fail("C_OpenSession: " + RvName(rv));
    rv = FindFirst(CKO_CERTIFICATE, setting_.keyLabel, certificate_);
    if (rv != CKR_OK) return Fail("no certificate: " + RvName(rv));
    // A null pointer asks only for the length of the value.
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    rv = f_->C_GetAttributeValue(session_, certificate_, &value, 1);
    if (rv != CKR_OK || value.ulValueLen == 0 || value.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return Fail("certificate value: " + RvName(rv));
    // Sized once here, so the timed GetCertificateValue contains neither an allocation nor a
    // length query.
    certificateBuffer_.assign(value.ulValueLen, 0);
    objectCount_ = 0;
    rv = f_->C_FindObjectsInit(session_, nullptr, 0);
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG got = 0;
    // Counts in batches of 64 until an empty one: 130 objects come as 64, 64, 2 and 0. An error
    // ends the count but doesn't fail the phase.
    while (rv == CKR_OK && (rv = f_->C_FindObjects(session_, handles, 64, &got)) == CKR_OK && got > 0)
        objectCount_ += got;
    f_->C_FindObjectsFinal(session_);
    ready_ = true;
    return true;
}

// Logout needs the session, so it comes before the close. The handles and flags are reset, which
// makes a second call do nothing.
void BenchSubject::EndPhase() {
    if (f_ && loggedIn_) f_->C_Logout(session_);
    loggedIn_ = false;
    if (f_ && session_ != CK_INVALID_HANDLE) f_->C_CloseSession(session_);
    session_ = CK_INVALID_HANDLE;
    certificate_ = key_ = CK_INVALID_HANDLE;
    ready_ = false;
}

CK_RV BenchSubject::FindFirst(CK_OBJECT_CLASS objectClass, const std::string& label, CK_OBJECT_HANDLE& found) {
    CK_ATTRIBUTE byLabel[2] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    // By label first; any object of the class when no label matches.
    for (CK_ULONG count : {2ul, 1ul}) {
        CK_RV rv = f_->C_FindObjectsInit(session_, byLabel, count);
        if (rv != CKR_OK) return rv;
        CK_ULONG got = 0;
        rv = f_->C_FindObjects(session_, &found, 1, &got);
        // Ends the search before the result is looked at, since a session can have only one active
        // search and the next round starts another.
        f_->C_FindObjectsFinal(session_);
        if (rv != CKR_OK) return rv;
        if (got == 1) return CKR_OK;
    }
    return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV BenchSubject::GetSlotList() {
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    return f_->C_GetSlotList(CK_TRUE, slots, &count);
}

CK_RV BenchSubject::GetSlotInfo() {
    CK_SLOT_INFO info;
    return f_->C_GetSlotInfo(slot_, &info);
}

// Uses a handle of its own, leaving session_ open for the other operations.
CK_RV BenchSubject::OpenAndCloseSession() {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    return f_->C_CloseSession(session);
}

CK_RV BenchSubject::FindInit() { return f_->C_FindObjectsInit(session_, nullptr, 0); }

// Final is called even after a failed Find, so that the session can search again; the error of
// Find takes precedence over that of Final.
CK_RV BenchSubject::FindRestAndFinal() {
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG got = 0;
    CK_RV rv;
    while ((rv = f_->C_FindObjects(session_, handles, 64, &got)) == CKR_OK && got > 0) {
    }
    CK_RV final = f_->C_FindObjectsFinal(session_);
    return rv != CKR_OK ? rv : final;
}

CK_RV BenchSubject::FindAllObjects() {
    CK_RV rv = FindInit();
    return rv != CKR_OK ? rv : FindRestAndFinal();
}

CK_RV BenchSubject::GetCertificateValue() {
    CK_ATTRIBUTE value{CKA_VALUE, certificateBuffer_.data(), certificateBuffer_.size()};
    return f_->C_GetAttributeValue(session_, certificate_, &value, 1);
}

// CKR_USER_ALREADY_LOGGED_IN is returned as an error here, unlike in LoginForSigning, because such
// a call has not performed a login worth timing.
CK_RV BenchSubject::Login() {
    CK_RV rv = f_->C_Login(session_, CKU_USER,
                           reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(setting_.pin.data())), setting_.pin.size());
    if (rv == CKR_OK) loggedIn_ = true;
    return rv;
}

// Succeeds without a call when not logged in, so it can serve as a preparation step. The key
// handle is dropped because handles of private objects become invalid at logout.
CK_RV BenchSubject::Logout() {
    if (!loggedIn_) return CKR_OK;
    loggedIn_ = false;
    key_ = CK_INVALID_HANDLE;
    return f_->C_Logout(session_);
}

CK_RV BenchSubject::LoginForSigning() {
    if (!loggedIn_) {
        CK_RV rv = Login();
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return rv;
        loggedIn_ = true;
    }
    // The search follows the login because private keys are normally visible only then. A handle
    // already found is reused.
    return key_ != CK_INVALID_HANDLE ? CKR_OK : FindFirst(CKO_PRIVATE_KEY, setting_.keyLabel, key_);
}

CK_RV BenchSubject::SignDigestInfo() {
    // This mechanism adds only the PKCS#1 v1.5 padding and does no hashing, which is why the input
    // is a complete DigestInfo.
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f_->C_SignInit(session_, &mechanism, key_);
    if (rv != CKR_OK) return rv;
    unsigned char signature[1024];
    CK_ULONG length = sizeof signature;
    return f_->C_Sign(session_, const_cast<unsigned char*>(kDigestInfo), sizeof kDigestInfo, signature, &length);
}
