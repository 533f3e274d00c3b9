// Umbrella header of liblumeq: a C++ user includes only this file and links
// with -llumeq.
#pragma once

#include "model/api.h"
#include "layers/api.h"
#include "engine/api.h"
#include "mapping/api.h"
#include "program/api.h"
#include "v2/api.h"
#include "device/api.h"
#include "drivers/api.h"
#include "v1/api.h"
#include "wisp/api.h"
