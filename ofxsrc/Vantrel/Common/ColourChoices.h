#pragma once
// The parameters several colour effects share: their script names and the values of their
// choices, defined once here and brought into each effect's names. Hosts store values under these
// names, and choices by option index, in their projects: they never change.
namespace vantrel {

// "imageOrigin": where the corner positions start, offered where the host's origin is unknown.
// Its options are the ImageOriginKind values kOriginLowerLeft to kOriginCentre (HostContext.h).
inline constexpr const char* kImageOrigin = "imageOrigin";

} // namespace vantrel
