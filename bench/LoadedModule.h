// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// One PKCS#11 module loaded with dlopen and entered through C_GetFunctionList, as applications
// load it. Owns the library handle and the C_Initialize/C_Finalize pair.
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

class LoadedModule {
public:
    LoadedModule() = default;
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // dlopen + C_GetFunctionList + C_Initialize (CKF_OS_LOCKING_OK, as Firefox passes it).
    // On failure returns false and leaves the reason in error().
    bool Load(const std::string& path);
    void Unload();

    CK_FUNCTION_LIST* Functions() const { return functions_; }
    const std::string& error() const { return error_; }

    // The slot whose token has this label (blank-padded comparison), or, for an empty label,
    // the first slot with a token present. False when there is none.
    bool FindSlot(const std::string& tokenLabel, CK_SLOT_ID& slot);

private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* functions_ = nullptr;
    bool initialized_ = false;
    std::string error_;
};

// "CKR_..." name of the common return values, else the hexadecimal value.
std::string RvName(CK_RV rv);
