#include "common/globals.h"

volatile sig_atomic_t Soc = 0;
volatile sig_atomic_t Acc = 0;
int command_timeout = 3600;
int manager_active = 0;
int registration_closed = 0;
volatile sig_atomic_t child_status = 0;
volatile sig_atomic_t child_exited = 0;
