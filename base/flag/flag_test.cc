#include "base/flag/flag.h"
