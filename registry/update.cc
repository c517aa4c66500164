#include "registry/update.h"

int add_manager_key(const char*, const char*) { return -1; }
int chg_manager_key(const char*, const char*) { return -1; }
int del_manager_key(const char*, const char*) { return 1; }
