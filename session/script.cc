#include "session/script.h"

int RunScript(const char*, const char* const*) { return -1; }
