// The command dispatcher: one received command, deciphered, carried out
// and answered.
#pragma once

#include <cstddef>

#include "protocol/limits.h"
#include "session/session.h"

/// Handles the cipher text `text` (line ends stripped) received in the
/// session `s`. Returns 0 after a reply was sent, -1 when the session is to
/// end ("quit", a text that cannot be deciphered, a script that outran its
/// time-out, or the privileged side gone).
int DoCommand(Session* s, const char* text);

/// Splits the deciphered command line `plain` in place into the command
/// word and the argument (leading spaces skipped, trailing spaces, CR and
/// LF removed); both point into `plain`.
void SplitCommand(char* plain, char** word, char** argument);
