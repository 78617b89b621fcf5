/*
 * Reports exactly which fields of two FitParams differ. An X-macro lists the fields, and
 * differing_fields expands it into one comparison per field, returning the names that differ in
 * list order.
 */
#pragma once
// Field-by-field comparison of two FitParams, naming the fields that differ.

#include <string>
#include <vector>

#include "Parameters.h"

// Every field of PupilParams and FitParams in declaration order, FitModel aside.
#define KORVANE_FIT_PARAMS_FIELDS(X)                                                         \
    X(NA) X(RefMed) X(RefCov) X(RefImm) X(RefImmNom) X(Lambda) X(LambdaCentral)             \
    X(LambdaSpread) X(PupilSize) X(NPupil) X(PixelSizeX) X(PixelSizeY) X(SamplingDistanceX) \
    X(SamplingDistanceY) X(Fwd) X(Depth) X(ZSpread) X(zstage) X(RingRadius) X(DoeType)      \
    X(DoeLevels) X(DoePhaseDepth) X(DoeVortexFlip) X(ZoneFunction) X(AberrationOrders)      \
    X(InitialAberrationOrders) X(initialization) X(imgSizeX) X(imgSizeY) X(NiterMax)        \
    X(Tollim) X(Varfit) X(Mx) X(My) X(Mz) X(ZRange) X(XRange) X(YRange) X(ZType)            \
    X(DipoleType) X(Excitation) X(PSFBlur) X(ReadNoiseStd) X(ReadNoiseVariance) X(Alpha)    \
    X(Beta) X(Notfx) X(Notfy) X(Notfz) X(Mpsfx) X(Mpsfy) X(Mpsfz) X(PsfXRange)              \
    X(PsfYRange) X(PsfZRange) X(FlagOTF) X(OTFGridSizeX) X(OTFGridSizeY) X(NumThreads)

inline std::vector<std::string> differing_fields(const FitParams& a, const FitParams& b)
{
    std::vector<std::string> names;
    // FitModel is left out of the list and compared by its type and naberr only.
    if (a.FitModel.type != b.FitModel.type || a.FitModel.naberr != b.FitModel.naberr)
        names.push_back("FitModel");
// Uses only a negated ==, so each field type needs just that operator. A field missing from the
// list is never reported, even when it differs.
#define KORVANE_COMPARE_FIELD(field) \
    if (!(a.field == b.field)) names.push_back(#field);
    KORVANE_FIT_PARAMS_FIELDS(KORVANE_COMPARE_FIELD)
#undef KORVANE_COMPARE_FIELD
    return names;
}
