// The order of the phases in each mode; the only place that knows it.
#ifndef KALVO_DRIVER_H_
#define KALVO_DRIVER_H_

#include <string>
#include <vector>

#include "error.h"

// One whole run for the arguments after the program name. Returns the first
// failure, which the entry point prints; every resource the run took is
// released before it returns.
Error run(const std::vector<std::string>& arguments);

#endif  // KALVO_DRIVER_H_
