#include "registry/lookup.h"

int get_manager_key(const char*, char*, std::size_t) { return 0; }

void print_manager_password(const char*) {}
