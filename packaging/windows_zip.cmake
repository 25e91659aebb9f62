# Read by cpack when it makes the Windows zip: the 64-bit build, when it has
# been configured, adds its ambpp.dll and qzvopen.exe under x64/.
if(EXISTS "${CPACK_AMBREL_WINDOWS64_BUILD}/cmake_install.cmake")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_AMBREL_WINDOWS64_BUILD};ambrel;handler;/x64")
endif()
