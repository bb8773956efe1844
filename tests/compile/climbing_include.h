// Not built: the layer fence must refuse this include of a higher layer
// that climbs out of the folder of the file that makes it.
#include "../checks/driver.h"
