// SPDX-License-Identifier: LGPL-2.1-or-later
// tolvane-token-probe MODULE: loads the PKCS#11 module the way an application does and says
// whether it shows a token, without logging in (no PIN) and without asking for a signature.
// Prints "token LABEL" (exit 0), "no-token" (exit 1) or "error WHAT" (exit 2). Run by
// tolvane-diagnose.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The module, unloaded again when done.
class LoadedModule {
 public:
  explicit LoadedModule(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedModule() {
    if (handle_) ::dlclose(handle_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  CK_FUNCTION_LIST_PTR Functions() const {
    if (!handle_) return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    return get && get(&list) == CKR_OK ? list : nullptr;
  }

 private:
  void* handle_;
};

// C_Initialize now, C_Finalize when done.
class Initialized {
 public:
  explicit Initialized(CK_FUNCTION_LIST_PTR f) : f_(f), rv_(f->C_Initialize(nullptr)) {}
  ~Initialized() {
    if (rv_ == CKR_OK) f_->C_Finalize(nullptr);
  }
  Initialized(const Initialized&) = delete;
  Initialized& operator=(const Initialized&) = delete;
  CK_RV Result() const { return rv_; }

 private:
  CK_FUNCTION_LIST_PTR f_;
  CK_RV rv_;
};

std::string Trimmed(const CK_UTF8CHAR* text, size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

int Probe(const char* path) {
  LoadedModule module(path);
  CK_FUNCTION_LIST_PTR f = module.Functions();
  if (!f) {
    std::printf("error cannot load %s: %s\n", path, ::dlerror() ? ::dlerror() : "no C_GetFunctionList");
    return 2;
  }
  Initialized initialized(f);
  if (initialized.Result() != CKR_OK) {
    std::printf("error C_Initialize 0x%lx\n", static_cast<unsigned long>(initialized.Result()));
    return 2;
  }
  CK_ULONG count = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) {
    std::printf("error C_GetSlotList\n");
    return 2;
  }
  std::vector<CK_SLOT_ID> slots(count);
  if (count == 0 || f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || count == 0) {
    std::printf("no-token\n");
    return 1;
  }
  CK_TOKEN_INFO info{};
  if (f->C_GetTokenInfo(slots[0], &info) != CKR_OK) {
    std::printf("no-token\n");
    return 1;
  }
  std::printf("token %s\n", Trimmed(info.label, sizeof(info.label)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvane-token-probe MODULE\n");
    return 2;
  }
  return Probe(argv[1]);
}
