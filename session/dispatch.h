// The command dispatcher: one received command, deciphered, carried out
// and answered.
#pragma once

#include <cstddef>

#include "protocol/limits.h"

/// Handles the cipher text `text` (line ends stripped) received from
/// `manager` in the session keyed by `key`. Returns 0 after a reply was
/// sent, -1 when the session is to end ("quit", or a text that cannot be
/// deciphered).
int DoCommand(const char* manager, const char* text, const char* key);

/// Splits the deciphered command line `plain` in place into the command
/// word and the argument (leading spaces skipped, trailing spaces, CR and
/// LF removed); both point into `plain`.
void SplitCommand(char* plain, char** word, char** argument);
