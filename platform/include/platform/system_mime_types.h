// The system's own table of MIME types, for the extensions that the built-in
// table does not know. Natively it is the system's list of types by
// extension (/etc/mime.types), read once, or, where that file is missing, a
// short list of the types current web pages use. The Windows build asks
// nothing of the system: the handler there reports the built-in table alone.
#pragma once

namespace platform {

// The type of `extension` (without its dot, matched without regard to the
// case of A-Z), or the empty text when the system knows none. Never null;
// the text lives as long as the process.
const char16_t* SystemMimeType(const char16_t* extension);

}  // namespace platform
