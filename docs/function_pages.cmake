# Writes one man page per exported C function, so that `man tovraCommand`
# finds its header's page: Doxygen's own per-member pages (MAN_LINKS) would
# bring pages for record fields too, whose names clash with other packages'.
# Each page only sources the header's page (`.so`), as man(7) allows.
#
#   cmake -DINCLUDE_DIR=<include/talmoro> -DMAN_DIR=<man/man3> -P function_pages.cmake
#
# The functions are the TALMORO_API declarations of the C headers, which
# start a line: the export macro's own definitions in export.h do not.
cmake_minimum_required(VERSION 3.25)

foreach(variable INCLUDE_DIR MAN_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "function_pages.cmake needs -D${variable}=...")
  endif()
endforeach()

file(GLOB_RECURSE headers LIST_DIRECTORIES false ${INCLUDE_DIR}/*.h)
list(SORT headers)
set(written "")
foreach(header IN LISTS headers)
  file(READ ${header} text)
  string(REGEX MATCHALL "\nTALMORO_API [^;(]*[^A-Za-z0-9_][A-Za-z_][A-Za-z0-9_]*\\(" declarations "${text}")
  if(NOT declarations)
    continue()
  endif()
  get_filename_component(header_name ${header} NAME)
  set(header_page ${MAN_DIR}/${header_name}.3)
  if(NOT EXISTS ${header_page})
    message(FATAL_ERROR "${header} declares functions but has no man page ${header_page}: does it lack a \\file comment?")
  endif()
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE ".*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${declaration}")
    # Doxygen's pages (headers, records, classes) keep their names.
    if(EXISTS ${MAN_DIR}/${name}.3 OR name IN_LIST written)
      message(FATAL_ERROR "the man page of ${name} (${header}) would replace another page of that name")
    endif()
    file(WRITE ${MAN_DIR}/${name}.3 ".so man3/${header_name}.3\n")
    list(APPEND written ${name})
  endforeach()
endforeach()
if(NOT written)
  message(FATAL_ERROR "no TALMORO_API declaration found under ${INCLUDE_DIR}")
endif()
