# The part of the mingw-w64 cross builds that both word sizes share; the
# toolchain files set CMAKE_SYSTEM_PROCESSOR and AMBREL_MINGW_PREFIX first.
# The -posix compilers carry the threading support that GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${AMBREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AMBREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${AMBREL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${AMBREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
