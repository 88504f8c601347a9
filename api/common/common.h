// Umbrella header of the common utilities.
#pragma once

#include "api/common/common_json.h"
#include "api/common/lib_manager.h"
#include "api/common/wsa_manager.h"
