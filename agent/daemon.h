#pragma once

/// Detaches from the terminal: two forks around setsid, working directory
/// "/", standard input on /dev/null, every other inherited descriptor
/// closed. Only the grandchild (the daemon) returns. The starting process
/// waits: it passes on what the daemon writes to its standard output and
/// error until ReportReady, then ends with status 0; or, when the daemon
/// ends before that, with the daemon's exit status.
void DaemonMode();

/// Tells the waiting starting process that the daemon serves, and puts the
/// daemon's standard output and error on /dev/null. Does nothing outside
/// daemon mode or when called again.
void ReportReady();
