#include "platform/system_mime_types.h"

namespace platform {

// The handler reports the built-in table alone here, as it always has.
const char16_t* SystemMimeType(const char16_t*) { return u""; }

}  // namespace platform
