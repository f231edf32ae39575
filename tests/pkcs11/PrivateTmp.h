// Gives the test process (and every process it starts) a /tmp of its own when the system
// allows it (a mount namespace; needs CAP_SYS_ADMIN), so that the service's fixed rendezvous
// socket is shared with nothing else running on the machine. Without it the tests still run;
// the CTest lock "service_socket" then keeps this project's own tests apart.
#pragma once
#include <sched.h>
#include <sys/mount.h>

namespace pkcs11test {

inline bool UsePrivateTmp() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

}  // namespace pkcs11test
