#pragma once
// The framework's helper record: parameter and page definition, version publication and the
// mapping between library error codes and OpenFX statuses. It holds the host context and keeps
// no other state, so one helper serves every instance and every host thread.
#include <cstdarg>
#include <cstdint>

#include "HostContext.h"
#include "image/QVMem.h"
#include "platform/ofx/ofx.h"

namespace qvofx {

// Parameter kinds for setParamLabels: the labels a host shows depend on them.
enum ParamLabelKind : int {
  kParamKindChoice = 0,
  kParamKindInteger = 1,
  kParamKindBoolean = 2,
  kParamKindDouble = 3,
};

// Most characters of a choice option text where the host needs it rewritten.
inline constexpr int kChoiceOptionCopyLength = 63;

class QVOfxHelper : public QVMem {
public:
  explicit QVOfxHelper(HostContext* context) : hostContext(context) {}

  // ---- Parameters and pages -------------------------------------------------------------------
  // The define operations define the parameter under the given name and set its parent (a group
  // name, or empty for none), labels, script name and hint, then the values of its type. Host
  // statuses are not examined: a property the host rejects stays unset. They return 0, or 4
  // without a host.
  OfxStatus defineBooleanParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                               const char* label, const char* shortLabel, const char* scriptName,
                               const char* hint, bool enabled, bool secret, bool defaultValue,
                               bool animates) const;
  // Variable arguments: count option texts (const char*); a null text ends the list early.
  OfxStatus defineChoiceParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                              const char* label, const char* shortLabel, const char* scriptName,
                              const char* hint, bool enabled, bool animates, bool secret,
                              int count, int defaultIndex, ...) const;
  // The same with the option texts in an array of count entries.
  OfxStatus defineChoiceParamList(OfxParamSetHandle paramSet, const char* name,
                                  const char* parent, const char* label, const char* shortLabel,
                                  const char* scriptName, const char* hint, bool enabled,
                                  bool animates, bool secret, int count, int defaultIndex,
                                  const char* const* options) const;
  OfxStatus defineIntegerParam(OfxParamSetHandle paramSet, const char* name, const char* parent,
                               const char* label, const char* shortLabel, const char* scriptName,
                               const char* hint, bool enabled, bool animates, bool secret,
                               int displayMin, int displayMax, bool hasMin, int minimum,
                               bool hasMax, int maximum, int defaultValue) const;
  // Sets "OfxPropLabel", "OfxPropLongLabel" and "OfxPropShortLabel" the way the host shows them.
  void setParamLabels(OfxPropertySetHandle properties, const char* label, const char* shortLabel,
                      int kind) const;
  // The named parameter of an effect, or null.
  OfxParamHandle getParamHandle(OfxImageEffectHandle effect, const char* name) const;
  // Hides or shows the named parameter. Returns 0.
  OfxStatus setParamSecret(OfxImageEffectHandle effect, const char* name, bool secret) const;
  // Defines the next page of a layout: "name" for page number 0, else "name N" with N = page
  // number + 1; then counts the page and resets the child index, column and row counters.
  // 3 when the host's page limit is reached (at once on hosts without pages); 8 when the name
  // cannot be built.
  OfxStatus createParamPage(OfxParamSetHandle paramSet, OfxPropertySetHandle* pageProperties,
                            const char* name, int* childIndex, int* column, int* row,
                            int* pagesCreated, int* pageNumber) const;
  // Publishes the version number major x 10000 + minor x 100 + patch as "OfxPropVersionLabel"
  // and "OfxPropVersion". 0, or 1 when the host refuses them.
  OfxStatus setVersionProperties(OfxImageEffectHandle effect, int version) const;

  // ---- Status mapping -------------------------------------------------------------------------
  OfxStatus plErrToOfxStatus(int code) const;
  static int ofxStatusToPLErr(OfxStatus status);

  HostContext* hostContext = nullptr;

private:
  OfxStatus defineChoiceParamImpl(OfxParamSetHandle paramSet, const char* name,
                                  const char* parent, const char* label, const char* shortLabel,
                                  const char* scriptName, const char* hint, bool enabled,
                                  bool animates, bool secret, int count, int defaultIndex,
                                  const char* const* list, va_list* args) const;
  // Defines a parameter and sets parent, labels, script name and hint; null when the host does
  // not define it.
  OfxPropertySetHandle defineCommon(OfxParamSetHandle paramSet, const char* type,
                                    const char* name, const char* parent, const char* label,
                                    const char* shortLabel, const char* scriptName,
                                    const char* hint, int kind) const;
  bool hasSuites() const;
};

} // namespace qvofx
