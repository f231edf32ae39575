// The service binds fixed paths under /tmp. Each test process takes a /tmp of its own
// first, before any thread starts, when the system allows it (a mount namespace needs
// CAP_SYS_ADMIN), so that nothing else on the machine shares them; otherwise the CTest
// lock "service_socket" keeps this project's own tests apart. The display and the session
// bus stay reachable: their sockets are abstract ones.
#include <sched.h>
#include <sys/mount.h>

namespace {

bool UsePrivateTmp() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

const bool privateTmp = UsePrivateTmp();

}  // namespace
