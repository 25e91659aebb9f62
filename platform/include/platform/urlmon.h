// The URL moniker layer's protocol interfaces: the handler implements
// IInternetProtocol and is driven through IInternetProtocolSink and
// IInternetBindInfo.
#pragma once

#include "platform/com.h"

#ifdef _WIN32
#include <urlmon.h>
#else
#include "platform/linux/urlmon_types.h"
#endif
