#pragma once
// Refusals of a configuration before anything is built for it: each names the field, the rule
// and the value given. Only fields that a computation of the configuration reads are looked at.

#include <string>

#include "Parameters.h"

// The window the model can be computed on.
void check_window(const FitParams& params);

// Everything else that needs no data: models, excitation, optics, sampling, threads and the
// sizes of the arrays for num_spots spots.
void check_params(const FitParams& params, int num_spots);

// The devices the Fitter can run on: "cpu" or empty.
void check_device(const std::string& device);
