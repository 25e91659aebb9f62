// The settings the tests write their packages with.
#pragma once

#include <string>
#include <utility>

#include "package/package_writer.h"

// A version 1.9 package that starts at `startFile` and, when `password` is
// not empty, requires it.
inline PackageWriterSettings TestPackageSettings(std::u16string startFile = u"index.htm",
                                                 std::u16string password = u"") {
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  settings.settings.startFile = std::move(startFile);
  settings.settings.passwordRequired = !password.empty();
  settings.settings.password = std::move(password);
  return settings;
}
