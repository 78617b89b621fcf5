#include "compute/zernike_coefficients.h"
