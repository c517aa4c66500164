// Host names of a test's own: a program started with UsePrivateHosts as
// its child setup resolves names by the test's hosts file alone, in a
// mount namespace of its own, never by the machine's files or DNS.
#pragma once

#include <string>

namespace testing_support {

/// Writes `hosts` (lines of /etc/hosts) and an nsswitch.conf that reads
/// nothing else under the test's root, for UsePrivateHosts. Returns 0 or
/// -1.
int WritePrivateHosts(const std::string& hosts);

/// A ChildSetup (test_support.h): puts the files of WritePrivateHosts in
/// place of /etc/hosts and /etc/nsswitch.conf in a private mount
/// namespace. Returns 0 or -1.
int UsePrivateHosts();

/// True when a child can have the private files (it needs the right to
/// make a mount namespace); a test skips itself otherwise.
bool PrivateHostsWork();

}  // namespace testing_support
