# Run by CPack once the files of the zip are staged: gives every one of them
# the same time, so that the zip does not record when this build happened.
# The time is SOURCE_DATE_EPOCH when set, otherwise the time of the commit
# being built. A zip stores local time, so a build that must match another
# one byte for byte runs with TZ=UTC (scripts/test.sh and the workflow do).
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY "${CPACK_AGENT_SOURCE_DIR}"
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0)
    set(epoch "")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(WARNING "neither SOURCE_DATE_EPOCH nor a git commit: the zip keeps the build's file times")
  return()
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  execute_process(COMMAND touch -h -d "@${epoch}" "${path}" RESULT_VARIABLE touched)
  if(NOT touched EQUAL 0)
    message(FATAL_ERROR "could not set the time of ${path}")
  endif()
endforeach()
