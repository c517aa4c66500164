#include "session/session.h"

// Until the session exists, a session process ends at once.
int Agent(const char*) { return 0; }
