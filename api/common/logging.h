// The library's one logging entry point: easylogging++ with the logger
// "default".  Every translation unit gets the same ELPP_* defines from the
// build, so the storage layout agrees everywhere.
#pragma once

#include <easylogging++.h>
