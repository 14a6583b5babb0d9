#pragma once
#include "tovucoords/czyx.h"
#include "tovucoords/header.h"
