# The posix thread model gives the full C++ library; -static keeps every
# MinGW runtime DLL out of the binaries.
set(CMAKE_C_COMPILER ${VOLMARIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOLMARIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VOLMARIN_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VOLMARIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
