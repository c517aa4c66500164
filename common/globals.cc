/*
 * Defines the process-wide values declared in globals.h; all start at 0 except command_timeout.
 */
#include "common/globals.h"

#include "common/session_data.h"

SESSION_WRITTEN volatile sig_atomic_t Soc = 0;
SESSION_WRITTEN volatile sig_atomic_t Acc = 0;
int command_timeout = 3600;
int registration_closed = 0;
volatile sig_atomic_t child_status = 0;
SESSION_WRITTEN volatile sig_atomic_t child_exited = 0;
