// Python faces of the configuration's value types: Aberration, FitModelEnum with its Types,
// the configuration enumerations as native Python enumerations, and FitParams.

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "Parameters.h"
#include "bindings.h"
#include "compute/zernike_coefficients.h"

namespace {

template <class Class, class... Args>
void bind_init(py::classh<Class>& cls)
{
    // Args lists the constructor's parameter types; an empty Args binds the default constructor.
    cls.def(py::init<Args...>());
}

template <class Class, class T>
void bind_static_constant(py::classh<Class>& cls, const char* name, const T* constant)
{
    // Exposes the static member as a read-only class attribute.
    cls.def_readonly_static(name, constant);
}

template <class Class, class Member, class Owner>
void bind_field(py::classh<Class>& cls, const char* name, Member Owner::*member)
{
    // Owner may differ from Class, so a member declared in a base struct can also be bound this
    // way.
    cls.def_readwrite(name, member);
}

// The getter returns the record's own member, and the object it makes keeps the record alive.
// It takes the record as a reference, which refuses an instance that __init__ never reached
// (the binding library's own member getter would read through a null record).
template <class Class, class Member, class Owner>
void bind_readonly_field(py::classh<Class>& cls, const char* name, const Member Owner::*member)
{
    // The lambda returns a reference to the member inside record. With reference_internal on the
    // property, the Python object it produces keeps the record alive.
    const auto get = [member](const Class& record) -> const Member& { return record.*member; };
    // is_method(cls) makes the getter take self as its first argument, as any method of cls does.
    cls.def_property_readonly(name, py::cpp_function(get, py::is_method(cls)),
                              py::return_value_policy::reference_internal);
}

template <class Class, class Function>
void bind_static_method(py::classh<Class>& cls, const char* name, Function function)
{
    cls.def_static(name, function);
}

// Gives the plain declared type of a FitParams data member, with reference and cv qualifiers
// removed.
template <auto Member>
using field_type = std::remove_cvref_t<decltype(std::declval<FitParams&>().*Member)>;

// Array members travel as new lists; the setter has converted the whole value before it
// stores anything.
template <auto Member>
field_type<Member> fitparams_get_array(const FitParams& params)
{
    // The member is returned by value and converted to a new list. Editing that list in Python
    // leaves params unchanged until the list is assigned back.
    return params.*Member;
}

template <auto Member>
void fitparams_set_array(FitParams& params, const field_type<Member>& value)
{
    // The Python value is converted during argument loading, before this body runs. If an element
    // fails to convert, the member is left as it was.
    params.*Member = value;
}

template <auto Member>
void bind_fixed_array_field(py::classh<FitParams>& cls, const char* name)
{
    cls.def_property(name, &fitparams_get_array<Member>, &fitparams_set_array<Member>);
}

// K slices only make sense for a model that fits z.
void fitparams_set_K(FitParams& params, int32_t K)
{
    // K of 0 or 1 is always accepted. A larger K requires HAS_Z in the model. For example, K = 3
    // on an xy model raises RuntimeError and Mz keeps its old value.
    if (K > 1 && !params.FitModel.has(FitModelEnum::HAS_Z))
        throw std::runtime_error("Failed to set parameter K: cannot have K > 1 if fit model does not have Z");
    // K has no storage of its own. It writes the same field as the Mz property.
    params.Mz = K;
}

} // namespace

void bind_aberration(py::module_& module)
{
    using compute::zernike_coefficients::Aberration;
    auto cls = bind_class<Aberration>(module, "Aberration");
    bind_init<Aberration>(cls);
    bind_field(cls, "radial_order", &Aberration::radial_order);
    bind_field(cls, "azimuthal_order", &Aberration::azimuthal_order);
    bind_field(cls, "coefficient", &Aberration::coefficient);
}

void bind_fit_model(py::module_& module)
{
    auto cls = bind_class<FitModelEnum>(module, "FitModelEnum");
    // FitModelEnum can be built from a Types value alone or from a Types value plus an int32_t.
    bind_init<FitModelEnum, FitModelEnum::Types>(cls);
    bind_init<FitModelEnum, FitModelEnum::Types, int32_t>(cls);
    bind_static_constant(cls, "HAS_Z", &FitModelEnum::HAS_Z);
    bind_static_constant(cls, "HAS_AZIM", &FitModelEnum::HAS_AZIM);
    bind_static_constant(cls, "HAS_POLA", &FitModelEnum::HAS_POLA);
    bind_static_constant(cls, "HAS_AZIM_POLA", &FitModelEnum::HAS_AZIM_POLA);
    bind_static_constant(cls, "HAS_DIFFUSION", &FitModelEnum::HAS_DIFFUSION);
    bind_static_constant(cls, "HAS_ABERR", &FitModelEnum::HAS_ABERR);
    bind_static_constant(cls, "HAS_CONST_ABERR", &FitModelEnum::HAS_CONST_ABERR);
    cls.def("to_string", &FitModelEnum::to_string);

    using T = FitModelEnum::Types;
    // Types becomes an enum.Enum subclass nested in FitModelEnum. export_values also places each
    // member directly on FitModelEnum, so for example FitModelEnum.xy works.
    py::native_enum<T>(cls, "Types", "enum.Enum")
        .value("xy", T::xy)
        .value("xy_constaberrations", T::xy_constaberrations)
        .value("xy_azim", T::xy_azim)
        .value("xy_azim_pola", T::xy_azim_pola)
        .value("xy_azim_diffusion", T::xy_azim_diffusion)
        .value("xy_azim_pola_diffusion", T::xy_azim_pola_diffusion)
        .value("xyz", T::xyz)
        .value("xyz_constaberrations", T::xyz_constaberrations)
        .value("xyz_aberrations", T::xyz_aberrations)
        .value("xyz_azim_pola", T::xyz_azim_pola)
        .value("xyz_azim_pola_aberrations", T::xyz_azim_pola_aberrations)
        .value("xyz_azim_pola_diffusion", T::xyz_azim_pola_diffusion)
        .value("xyz_azim_pola_diffusion_aberrations", T::xyz_azim_pola_diffusion_aberrations)
        .export_values()
        .finalize();
}

void bind_enumerations(py::module_& module)
{
    // These are the interpreter's own enum.Enum classes, not bound classes. The property-naming
    // step in module.cpp skips them for that reason.
    py::native_enum<DoeTypeEnum>(module, "DoeTypeEnum", "enum.Enum")
        .value("vortex", DoeTypeEnum::vortex)
        .value("none", DoeTypeEnum::none)
        .finalize();
    py::native_enum<DipoleTypeEnum>(module, "DipoleTypeEnum", "enum.Enum")
        .value("free", DipoleTypeEnum::free)
        .value("fixed", DipoleTypeEnum::fixed)
        .value("diffusion", DipoleTypeEnum::diffusion)
        .finalize();
    py::native_enum<ExcitationEnum>(module, "ExcitationEnum", "enum.Enum")
        .value("constant", ExcitationEnum::constant)
        .value("zstack", ExcitationEnum::zstack)
        .finalize();
    py::native_enum<ZTypeEnum>(module, "ZTypeEnum", "enum.Enum")
        .value("stage", ZTypeEnum::stage)
        .value("medium", ZTypeEnum::medium)
        .finalize();
    py::native_enum<InitializationMethod>(module, "InitializationMethod", "enum.Enum")
        .value("phasor", InitializationMethod::phasor)
        .value("centroid", InitializationMethod::centroid)
        .finalize();
}

void bind_fit_params(py::module_& module)
{
    auto cls = bind_class<FitParams>(module, "FitParams");
    bind_init<FitParams>(cls);
    // Builds the parameters for a given fit model. After construction, FitModel is read-only.
    bind_init<FitParams, FitModelEnum>(cls);

    bind_field(cls, "initialization", &FitParams::initialization);
    bind_field(cls, "imgSizeX", &FitParams::imgSizeX);
    bind_field(cls, "imgSizeY", &FitParams::imgSizeY);
    bind_field(cls, "NiterMax", &FitParams::NiterMax);
    bind_field(cls, "Tollim", &FitParams::Tollim);
    bind_field(cls, "Varfit", &FitParams::Varfit);
    bind_field(cls, "Mx", &FitParams::Mx);
    bind_field(cls, "My", &FitParams::My);
    bind_field(cls, "Mz", &FitParams::Mz);
    bind_fixed_array_field<&FitParams::ZRange>(cls, "ZRange");
    bind_field(cls, "XRange", &FitParams::XRange);
    bind_field(cls, "YRange", &FitParams::YRange);
    // FitModel has no setter. Reading it returns a FitModelEnum that refers into this FitParams
    // and keeps it alive.
    bind_readonly_field(cls, "FitModel", &FitParams::FitModel);
    bind_field(cls, "ZType", &FitParams::ZType);
    bind_field(cls, "DipoleType", &FitParams::DipoleType);
    bind_field(cls, "Excitation", &FitParams::Excitation);
    // The Python name psf_blur is bound to the member PSFBlur.
    bind_field(cls, "psf_blur", &FitParams::PSFBlur);
    bind_field(cls, "ReadNoiseStd", &FitParams::ReadNoiseStd);
    bind_field(cls, "ReadNoiseVariance", &FitParams::ReadNoiseVariance);
    bind_field(cls, "Alpha", &FitParams::Alpha);
    bind_field(cls, "Beta", &FitParams::Beta);
    bind_field(cls, "NA", &FitParams::NA);
    bind_field(cls, "RefMed", &FitParams::RefMed);
    bind_field(cls, "RefCov", &FitParams::RefCov);
    bind_field(cls, "RefImm", &FitParams::RefImm);
    bind_field(cls, "RefImmNom", &FitParams::RefImmNom);
    bind_field(cls, "Lambda", &FitParams::Lambda);
    bind_field(cls, "LambdaCentral", &FitParams::LambdaCentral);
    bind_fixed_array_field<&FitParams::LambdaSpread>(cls, "LambdaSpread");
    bind_field(cls, "PupilSize", &FitParams::PupilSize);
    bind_field(cls, "NPupil", &FitParams::NPupil);
    bind_field(cls, "PixelSizeX", &FitParams::PixelSizeX);
    bind_field(cls, "PixelSizeY", &FitParams::PixelSizeY);
    bind_field(cls, "SamplingDistanceX", &FitParams::SamplingDistanceX);
    bind_field(cls, "SamplingDistanceY", &FitParams::SamplingDistanceY);
    bind_field(cls, "Fwd", &FitParams::Fwd);
    bind_field(cls, "Depth", &FitParams::Depth);
    bind_fixed_array_field<&FitParams::ZSpread>(cls, "ZSpread");
    bind_field(cls, "zstage", &FitParams::zstage);
    bind_field(cls, "RingRadius", &FitParams::RingRadius);
    bind_field(cls, "DoeType", &FitParams::DoeType);
    bind_field(cls, "DoeLevels", &FitParams::DoeLevels);
    bind_field(cls, "DoePhaseDepth", &FitParams::DoePhaseDepth);
    bind_field(cls, "DoeVortexFlip", &FitParams::DoeVortexFlip);
    // MaxNaberr is a read-only constant on the class.
    bind_static_constant(cls, "MaxNaberr", &FitParams::MaxNaberr);
    bind_fixed_array_field<&FitParams::ZoneFunction>(cls, "ZoneFunction");
    bind_fixed_array_field<&FitParams::AberrationOrders>(cls, "AberrationOrders");
    bind_fixed_array_field<&FitParams::InitialAberrationOrders>(cls, "InitialAberrationOrders");
    bind_field(cls, "FlagOTF", &FitParams::FlagOTF);
    bind_field(cls, "NumThreads", &FitParams::NumThreads);
    // Callable on the class itself, with no instance needed.
    bind_static_method(cls, "get_fitmodel_from_string", &FitParams::get_fitmodel_from_string);
    // The empty getter leaves K write-only. Reading K raises AttributeError, and assigning K goes
    // through fitparams_set_K.
    cls.def_property("K", py::cpp_function(), py::cpp_function(&fitparams_set_K, py::is_setter()));
    bind_field(cls, "Mpsfx", &FitParams::Mpsfx);
    bind_field(cls, "Mpsfy", &FitParams::Mpsfy);
    bind_field(cls, "Mpsfz", &FitParams::Mpsfz);
    bind_field(cls, "Notfx", &FitParams::Notfx);
    bind_field(cls, "Notfy", &FitParams::Notfy);
    bind_field(cls, "Notfz", &FitParams::Notfz);
    bind_field(cls, "OTFGridSizeX", &FitParams::OTFGridSizeX);
    bind_field(cls, "OTFGridSizeY", &FitParams::OTFGridSizeY);
}
