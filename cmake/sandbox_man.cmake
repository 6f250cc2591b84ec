# Writes the sandbox's manual page: the template with its OPTIONS section
# made from the program's own --help.
#
#   cmake -DSANDBOX=... -DTEMPLATE=... -DVERSION=... -DOUTPUT=... -P sandbox_man.cmake

# A script starts under the old policies: CMP0053's old form would read
# "@VERSION@" in the quoted arguments below as a variable, and the page would
# keep the placeholder.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${SANDBOX} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SANDBOX} --help failed")
endif()
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(options "")
foreach(line IN LISTS lines)
  # "  --name VALUE   help text", the value optional.
  if(line MATCHES "^  \\\\-\\\\-([a-z0-9\\\\-]+)( [^ ]+)?  +(.*)$")
    string(APPEND options ".TP\n\\fB\\-\\-${CMAKE_MATCH_1}\\fR")
    if(CMAKE_MATCH_2)
      string(STRIP "${CMAKE_MATCH_2}" value)
      string(APPEND options " \\fI${value}\\fR")
    endif()
    string(APPEND options "\n${CMAKE_MATCH_3}\n")
  endif()
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "no options found in the output of ${SANDBOX} --help")
endif()
file(READ ${TEMPLATE} page)
string(REPLACE "@OPTIONS@\n" "${options}" page "${page}")
string(REPLACE "@VERSION@" "${VERSION}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
