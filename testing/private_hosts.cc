/*
 * Gives a started program host names of the test's own. WritePrivateHosts writes a hosts file and
 * an nsswitch.conf under the root and keeps their paths in fixed buffers. UsePrivateHosts, run in
 * the child before exec, bind-mounts them over the system files inside a new mount namespace, and
 * PrivateHostsWork tries that in a throwaway child.
 */
#include "testing/private_hosts.h"

#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "testing/test_support.h"

namespace testing_support {

namespace {

// Where the files are, set before any child needs them: a child forked
// from a process with threads may not allocate.
char hosts_path[PATH_MAX] = "";
char nsswitch_path[PATH_MAX] = "";

}  // namespace

int WritePrivateHosts(const std::string& hosts) {
  std::string dir = Root() + "/private-hosts";
  snprintf(hosts_path, sizeof hosts_path, "%s/hosts", dir.c_str());
  snprintf(nsswitch_path, sizeof nsswitch_path, "%s/nsswitch.conf", dir.c_str());
  if (MakeDirs(dir) != 0 || WriteFile(hosts_path, hosts) != 0) return -1;
  return WriteFile(nsswitch_path, "hosts: files\n");
}

int UsePrivateHosts() {
  // An empty path means WritePrivateHosts has not run yet.
  if (hosts_path[0] == '\0' || unshare(CLONE_NEWNS) != 0) return -1;
  // Without making the tree private, the bind mounts below could propagate back into the parent's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  if (mount(hosts_path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return -1;
  return mount(nsswitch_path, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr);
}

bool PrivateHostsWork() {
  pid_t pid = fork();
  if (pid == 0) _exit(UsePrivateHosts() == 0 ? 0 : 1);
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace testing_support
