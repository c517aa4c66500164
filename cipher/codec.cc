#include "cipher/codec.h"
