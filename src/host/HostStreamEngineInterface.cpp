#include "host/HostStreamEngineInterface.h"
