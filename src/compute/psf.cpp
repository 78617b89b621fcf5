#include "compute/psf.h"

#include <stdexcept>

using Complex = std::complex<double>;

namespace compute {

void GetFieldMatrixDerivatives(const FitParams&, const SpotParameters&, CztPlan&, ViewND<const Complex, 4>,
                               ViewND<const Complex, 3>, ViewND<const Complex, 2>, ViewND<const double, 3>,
                               ViewND<Complex, 5>, ViewND<Complex, 6>, bool)
{
    throw std::logic_error("not implemented");
}

void GetPsfDerivatives(const FitParams&, const SpotParameters&, double, double, ViewND<const Complex, 5>,
                       ViewND<const Complex, 6>, ViewND<double, 3>, ViewND<double, 4>)
{
    throw std::logic_error("not implemented");
}

void GetFreePsfDerivatives(FitModelEnum, double, ViewND<const Complex, 5>, ViewND<const Complex, 6>,
                           ViewND<double, 3>, ViewND<double, 4>)
{
    throw std::logic_error("not implemented");
}

void GetFixedPsfDerivatives(const FitParams&, double, double, FitModelEnum, double, ViewND<const Complex, 5>,
                            ViewND<const Complex, 6>, ViewND<double, 3>, ViewND<double, 4>)
{
    throw std::logic_error("not implemented");
}

void PSFtoMu(const FitParams&, const SpotParameters&, ViewND<const double, 3>, ViewND<const double, 4>,
             ViewND<double, 3>, ViewND<double, 4>)
{
    throw std::logic_error("not implemented");
}

void PSFfromOTF(const FitParams&, const SpotParameters&, CztPlan&, ViewND<const Complex, 3>, ViewND<double, 3>,
                ViewND<double, 4>)
{
    throw std::logic_error("not implemented");
}

double Likelihood(ViewND<const double, 3>, ViewND<const double, 3>, const FitParams&)
{
    throw std::logic_error("not implemented");
}

void ComputeThetaDerivate(ViewND<const double, 3>, ViewND<const double, 3>, ViewND<const double, 4>, double,
                          ViewND<double, 1>, ViewND<double, 2>)
{
    throw std::logic_error("not implemented");
}

} // namespace compute
