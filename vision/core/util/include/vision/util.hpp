#pragma once
// The utility module: pixel maps, image tests, process tuning, shell helpers, screen
// recording, and small geometry, number and text functions.

#include "vision/util/geometry.hpp"
#include "vision/util/image.hpp"
#include "vision/util/pixel_map.hpp"
#include "vision/util/system.hpp"
#include "vision/util/text.hpp"
#include "vision/util/tuning.hpp"
