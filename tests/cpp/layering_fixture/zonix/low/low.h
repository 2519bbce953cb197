#pragma once

#include "zonix/high/high.h"
