# Writes the build stamps of one program as a C++ source, at its link:
#   cmake -DOUT=<file.cc> -DSOURCE_DIR=<root> -DTARGET=<label> -DTOOL=<text>
#         -DLABEL=<text> -P write_stamps.cmake
# Only what the build knows for sure is stamped; every other stamp stays
# empty and the program gives it its default.
cmake_minimum_required(VERSION 3.25)

function(c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# Honours SOURCE_DATE_EPOCH, for reproducible builds.
string(TIMESTAMP timestamp "%s" UTC)

set(user "$ENV{USER}")
if(user STREQUAL "")
  set(user "$ENV{LOGNAME}")
endif()
if(user STREQUAL "")
  execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
cmake_host_system_information(RESULT host QUERY HOSTNAME)
set(identity "")
if(NOT user STREQUAL "" AND NOT host STREQUAL "")
  set(identity "${user}@${host}:${SOURCE_DIR}")
endif()

# "1": the checkout has no local changes to tracked files; "0": it has.
set(client_state "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET)
  if(rc EQUAL 0)
    if(changes STREQUAL "")
      set(client_state 1)
    else()
      set(client_state 0)
    endif()
  endif()
endif()

set(body "")
foreach(pair
    "buildIdentity;${identity}"
    "buildTool;${TOOL}"
    "buildLabel;${LABEL}"
    "buildTimestamp;${timestamp}"
    "buildTarget;${TARGET}"
    "clientState;${client_state}")
  list(GET pair 0 name)
  list(LENGTH pair n)
  set(value "")
  if(n GREATER 1)
    list(GET pair 1 value)
  endif()
  c_string(literal "${value}")
  string(APPEND body "    {\"${name}\", ${literal}},\n")
endforeach()

file(WRITE ${OUT} "// Written at link time by base/build/write_stamps.cmake.
#include \"base/build/stamps.h\"

extern \"C\" const base::build::LinkedStamp varkel_build_stamps[] = {
${body}    {nullptr, nullptr},
};
")
