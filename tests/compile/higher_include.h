// Not built: the layer fence must refuse this include of a higher layer.
#include "checks/driver.h"
