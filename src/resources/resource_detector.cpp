#include "resources/resource_detector.h"

bool ResourceDetector(InductionContext&) { return false; }
