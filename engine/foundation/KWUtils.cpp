#include "engine/foundation/KWUtils.h"
