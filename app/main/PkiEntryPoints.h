// The PKI library's plain-function entry points, as the application calls them.
#pragma once

#include "pki/src/DuzERA2.h"
