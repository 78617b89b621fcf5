#include "compute/initial_values.h"

#include <stdexcept>

namespace compute {

void InitialValues(const FitParams&, ViewND<const double, 3>, ViewND<double, 1>)
{
    throw std::logic_error("not implemented");
}

void InitialValuesCentroid(const FitParams&, ViewND<const double, 3>, ViewND<double, 1>)
{
    throw std::logic_error("not implemented");
}

void InitialValuesPhasor(const FitParams&, ViewND<const double, 3>, ViewND<double, 1>)
{
    throw std::logic_error("not implemented");
}

void InitialValues_aberr(const FitParams&, ViewND<const double, 3>, ViewND<double, 1>)
{
    throw std::logic_error("not implemented");
}

void getImageXY(const FitParams&, ViewND<double, 2>, ViewND<double, 2>)
{
    throw std::logic_error("not implemented");
}

void getSpotFxy(ViewND<const double, 3>, ExcitationEnum, ViewND<double, 2>)
{
    throw std::logic_error("not implemented");
}

double getBorderBackground(ViewND<const double, 2>)
{
    throw std::logic_error("not implemented");
}

void getPhasorThetaStart(const FitParams&, ViewND<const double, 3>, ViewND<const double, 2>, ViewND<double, 1>)
{
    throw std::logic_error("not implemented");
}

} // namespace compute
