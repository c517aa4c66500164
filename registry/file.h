// Opening the registry. The data directory is the agent's own, but the
// agent runs as root: whatever stands at the registry's path is read, and
// its mode changed, only when it is the agent's own plain file.
#pragma once

#include "common/fd.h"

/// Opens the registry for reading, never through a symbolic link, and
/// keeps it only when it is a regular file (a FIFO in its place would
/// block, a device act). Not ok on failure, with errno ENOENT when there is
/// none, ELOOP for a symbolic link, EINVAL for another kind of file, or as
/// open left it.
UniqueFd open_registry();

/// Gives the open registry `fd` mode 0600 if it has another, but only when
/// it is a regular file that this process's user owns and that has no
/// second name: never the mode of a file it merely shares an inode with.
void keep_private(int fd);
