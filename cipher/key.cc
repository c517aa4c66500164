#include "cipher/key.h"
