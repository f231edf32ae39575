// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs each test on a freshly initialised module (single-threaded promise: no lock).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "pk11_cryptoki.h"
#include "pk11_globaldata.h"

namespace pkcs11test {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(C_Initialize(nullptr), CKR_OK); }
  void TearDown() override { C_Finalize(nullptr); }

  CK_SESSION_HANDLE OpenSession() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
};

inline std::string Text(const CK_UTF8CHAR* field, size_t width) {
  return std::string(reinterpret_cast<const char*>(field), width);
}

}  // namespace pkcs11test
