#pragma once

#include "zonix/low/low.h"
