# The programs' version, worked out at every build (cmake -P), so that a new
# commit or changelog entry needs no new configure. A build of a release
# carries the newest release heading of CHANGELOG.md ("## 1.1.0 — date"),
# which must be the project's version; a build of a commit with entries under
# "## Unreleased" above it carries the next minor version with the commit,
# 1.2.0-dev.0123456789, which no release can carry. Outside a git checkout
# the commit is VOLMARIN_COMMIT, or "unknown".
#
# -D CHANGELOG=FILE           the changelog
# -D RELEASED=X.Y.Z           the project's version
# -D SOURCE_DIR=DIR           the sources, for their commit
# -D GIT_EXECUTABLE=GIT       git, if there is one
# -D VOLMARIN_COMMIT=HASH     the commit of sources that are no checkout
# -D VERSION_FILE=FILE        gets the version as one line
# -D CONFIGURE_FILES=IN|OUT|… templates configured with VOLMARIN_VERSION and
#                             its numeric parts VOLMARIN_VERSION_MAJOR, _MINOR
#                             and _PATCH (those of a development version's
#                             release to come)
# Each output is written only when it changes.
cmake_minimum_required(VERSION 3.25)

file(READ "${CHANGELOG}" changelog)
string(REPLACE "\r" "" changelog "\n${changelog}")
string(REGEX MATCH "\n## ([0-9]+)\\.([0-9]+)\\.([0-9]+)[ \n]" newest "${changelog}")
if(NOT newest)
  message(FATAL_ERROR "${CHANGELOG} has no release heading (\"## X.Y.Z — date\").")
endif()
set(VOLMARIN_VERSION_MAJOR ${CMAKE_MATCH_1})
set(VOLMARIN_VERSION_MINOR ${CMAKE_MATCH_2})
set(VOLMARIN_VERSION_PATCH ${CMAKE_MATCH_3})
set(VOLMARIN_VERSION ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
if(NOT VOLMARIN_VERSION STREQUAL RELEASED)
  message(FATAL_ERROR "The newest release in ${CHANGELOG} is ${VOLMARIN_VERSION}, the project's "
                      "version (CMakeLists.txt) ${RELEASED}: make them the same.")
endif()

# Entries above the newest release: anything but blanks below an Unreleased
# heading (two such sections count as one).
string(FIND "${changelog}" "${newest}" newest_at)
string(SUBSTRING "${changelog}" 0 ${newest_at} above)
string(FIND "${above}\n" "\n## Unreleased\n" unreleased_at)
set(unreleased "")
if(unreleased_at GREATER_EQUAL 0)
  string(SUBSTRING "${above}" ${unreleased_at} -1 unreleased)
  string(REGEX REPLACE "\n## Unreleased(\n|$)" "\n" unreleased "${unreleased}")
  string(STRIP "${unreleased}" unreleased)
endif()

if(NOT unreleased STREQUAL "")
  set(commit "")
  if(GIT_EXECUTABLE)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
                    OUTPUT_VARIABLE answer RESULT_VARIABLE failed ERROR_QUIET)
    # Only the sources' own checkout: not one they were unpacked into.
    if(NOT failed AND answer MATCHES "^([^\n]+)\n([0-9a-f]+)\n$")
      set(hash ${CMAKE_MATCH_2})
      file(REAL_PATH "${CMAKE_MATCH_1}" top)
      file(REAL_PATH "${SOURCE_DIR}" sources)
      if(top STREQUAL sources)
        set(commit ${hash})
      endif()
    endif()
  endif()
  if(commit STREQUAL "" AND NOT "${VOLMARIN_COMMIT}" STREQUAL "")
    string(LENGTH "${VOLMARIN_COMMIT}" length)
    if(NOT VOLMARIN_COMMIT MATCHES "^[0-9a-f]+$" OR length LESS 40)
      message(FATAL_ERROR "VOLMARIN_COMMIT is \"${VOLMARIN_COMMIT}\", not a commit's whole hash.")
    endif()
    set(commit ${VOLMARIN_COMMIT})
  endif()
  if(commit STREQUAL "")
    set(short unknown)
    message(STATUS "Not a git checkout and no VOLMARIN_COMMIT: the version says the commit is unknown.")
  else()
    # A fixed length, so that every clone names a commit alike.
    string(SUBSTRING "${commit}" 0 10 short)
  endif()
  math(EXPR VOLMARIN_VERSION_MINOR "${VOLMARIN_VERSION_MINOR} + 1")
  set(VOLMARIN_VERSION_PATCH 0)
  set(VOLMARIN_VERSION
      ${VOLMARIN_VERSION_MAJOR}.${VOLMARIN_VERSION_MINOR}.${VOLMARIN_VERSION_PATCH}-dev.${short})
endif()

if(DEFINED VERSION_FILE)
  file(CONFIGURE OUTPUT "${VERSION_FILE}" CONTENT "${VOLMARIN_VERSION}\n")
endif()
string(REPLACE "|" ";" files "${CONFIGURE_FILES}")
while(files)
  list(POP_FRONT files template output)
  configure_file("${template}" "${output}" @ONLY)
endwhile()
