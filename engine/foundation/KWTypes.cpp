#include "engine/foundation/KWTypes.h"
