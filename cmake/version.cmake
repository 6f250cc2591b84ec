# Writes the header that tells the program its version: the project version
# and, when the sources are a git checkout, the commit they were built from
# ("-dirty" when tracked files differ from it). Run at every build, so a new
# commit shows without configuring again; the header is only rewritten when
# its text changes, so nothing is rebuilt for nothing.
#
#   cmake -DSOURCE_DIR=... -DVERSION=1.2.3 -DOUTPUT=.../version_info.h -P version.cmake
set(commit "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit ${head})
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} diff --quiet HEAD --
                    RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
    if(NOT dirty EQUAL 0)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
set(text "// Written by cmake/version.cmake at build time.
#pragma once
#define QB_VERSION_TEXT \"${VERSION}\"
#define QB_COMMIT_TEXT \"${commit}\"
")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
