# Writes a tool's man page or bash completion: runs the tool with its
# hidden option (--help-man, --help-completion), which prints what its
# parser knows, and puts that into the hand-written template.
# Variables: TOOL (the program), KIND (man or completion), TEMPLATE, OUTPUT,
#   VERSION, FUNCTION (the completion function's name).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${TOOL} --help-${KIND}
  RESULT_VARIABLE rc OUTPUT_VARIABLE reference ERROR_VARIABLE error)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help-${KIND} failed (${rc}): ${error}")
endif()
string(STRIP "${reference}" reference)
get_filename_component(tool_name ${TOOL} NAME_WE)
# The date of the build, or of SOURCE_DATE_EPOCH when it is set, so that
# a reproducible build writes the same page.
string(TIMESTAMP date "%Y-%m-%d" UTC)
file(READ ${TEMPLATE} text)
string(REPLACE "@REFERENCE@" "${reference}" text "${text}")
string(REPLACE "@TABLES@" "${reference}" text "${text}")
string(REPLACE "@DATE@" "${date}" text "${text}")
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
string(REPLACE "@TOOL@" "${tool_name}" text "${text}")
string(REPLACE "@FUNCTION@" "${FUNCTION}" text "${text}")
file(WRITE ${OUTPUT} "${text}")
