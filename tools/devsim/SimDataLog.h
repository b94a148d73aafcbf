#pragma once

#include <chrono>
#include <string>

#include "SimDocument.h"

// The data log a device uploads: a "type" line with the units, then `rows` reading lines `step` apart starting
// at `first` (device clock, local time), lines ending in CR LF and the file ending in "EOF". Throws
// std::invalid_argument for a model that keeps no data log.
std::string BuildSimDataLog(const TSimState& state, int rows, std::chrono::system_clock::time_point first,
                            std::chrono::seconds step);

// Fields of one line of the model's data log; 0 for a model without one.
int SimDataLogFields(TSimModel model);
