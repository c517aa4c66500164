#pragma once

/// Detaches from the terminal: two forks around setsid, working directory
/// "/", standard streams on /dev/null. Only the grandchild returns.
void DaemonMode();
