// SPDX-License-Identifier: LGPL-2.1-or-later
#include "LoadedModule.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

// Takes a PKCS#11 library from its path to an initialized function list, finds slots through that
// list, and undoes it all in reverse order. Load must succeed before FindSlot is called, since
// that uses the function list unchecked. The methods that can fail return false and leave the
// reason in error_. A failed Load doesn't clean up at once: whatever it had acquired is released
// by Unload, at the latest from the destructor.
LoadedModule::~LoadedModule() { Unload(); }

bool LoadedModule::Load(const std::string& path) {
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later, timed call. RTLD_LOCAL
    // keeps the symbols of several modules apart, as all of them export the same names.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error_ = std::string("dlopen: ") + (why ? why : "unknown error");
        return false;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList) {
        error_ = "no C_GetFunctionList in " + path;
        return false;
    }
    CK_RV rv = getList(&functions_);
    if (rv != CKR_OK || !functions_) {
        error_ = "C_GetFunctionList: " + RvName(rv);
        return false;
    }
    CK_C_INITIALIZE_ARGS args;
    // The mutex callbacks stay null; together with the flag, this tells the module to use the
    // locking of the operating system.
    std::memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    rv = functions_->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        error_ = "C_Initialize: " + RvName(rv);
        return false;
    }
    initialized_ = true;
    return true;
}

// C_Finalize has to run while the library is still mapped, so dlclose comes last. Clearing the
// members makes a repeated call harmless.
void LoadedModule::Unload() {
    if (initialized_ && functions_) functions_->C_Finalize(nullptr);
    initialized_ = false;
    functions_ = nullptr;
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

// Token labels are fixed-size fields padded with blanks and without a terminator, hence the
// explicit size. "CARD" followed by 28 blanks becomes "CARD".
static std::string TrimLabel(const unsigned char* label, size_t size) {
    std::string text(reinterpret_cast<const char*>(label), size);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

bool LoadedModule::FindSlot(const std::string& tokenLabel, CK_SLOT_ID& slot) {
    CK_ULONG count = 0;
    CK_RV rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        error_ = "C_GetSlotList: " + RvName(rv);
        return false;
    }
    // The extra entry keeps data() non-null when there are no slots, as a null pointer would only
    // ask for the count again. It also leaves room for one slot that appears between the two
    // calls.
    std::vector<CK_SLOT_ID> slots(count + 1);
    count = slots.size();
    rv = functions_->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) {
        error_ = "C_GetSlotList: " + RvName(rv);
        return false;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tokenLabel.empty()) {
            slot = slots[i];
            return true;
        }
        CK_TOKEN_INFO info;
        // A token that can't be read is passed over, so it doesn't hide a matching one in a later
        // slot.
        if (functions_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        // Only the label of the token is trimmed, so the one asked for must not end in blanks.
        if (TrimLabel(info.label, sizeof info.label) == tokenLabel) {
            slot = slots[i];
            return true;
        }
    }
    error_ = tokenLabel.empty() ? "no slot with a token" : "no token labelled " + tokenLabel;
    return false;
}

// The names end up in error messages and in the table cells of failed operations.
std::string RvName(CK_RV rv) {
    switch (rv) {
        case CKR_OK: return "CKR_OK";
        case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
        case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
        case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
        case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
        case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
        case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
        case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
        case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
        case CKR_USER_ALREADY_LOGGED_IN: return "CKR_USER_ALREADY_LOGGED_IN";
        case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
        case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
        case CKR_OBJECT_HANDLE_INVALID: return "CKR_OBJECT_HANDLE_INVALID";
        case CKR_KEY_HANDLE_INVALID: return "CKR_KEY_HANDLE_INVALID";
        case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
        case CKR_BUFFER_TOO_SMALL: return "CKR_BUFFER_TOO_SMALL";
        case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
        case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
        case CKR_OPERATION_ACTIVE: return "CKR_OPERATION_ACTIVE";
        case CKR_FUNCTION_CANCELED: return "CKR_FUNCTION_CANCELED";
        default: break;
    }
    char text[32];
    // Values not listed, such as vendor-defined ones, stay identifiable: 0x80000001 gives
    // "0x80000001".
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return text;
}
