#include "vision/route_branch.hpp"
