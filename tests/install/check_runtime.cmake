# The library must link from C: nothing of the C++ runtime may be left for
# the linker to find, and a shared library may depend on the C library and
# the dynamic loader only (a sanitizer build adds its own runtimes).
# Usage: cmake -DLIBRARY=<libtalmoro.a or .so> -P check_runtime.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "no library at '${LIBRARY}'")
endif()

if(LIBRARY MATCHES "\\.a$")
  set(nm_options -u)
else()
  set(nm_options -D -u)
endif()
execute_process(COMMAND nm -C ${nm_options} ${LIBRARY}
  OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${nm_errors}")
endif()

# Demangled names. __cxa_atexit, __cxa_finalize and
# __cxa_thread_atexit_impl are the C library's own.
set(cxx_runtime "(std::|__gnu_cxx::|__cxxabiv1::|^operator (new|delete)|^typeinfo |^vtable for |^__gxx_|^_Unwind_|^__cxa_(.*)$)")
set(c_library_cxa "^__cxa_(atexit|finalize|thread_atexit_impl)$")

string(REPLACE "\n" ";" lines "${symbols}")
set(undefined 0)
set(offending "")
foreach(line IN LISTS lines)
  # "                 U name", "                 w name@VERSION"
  if(NOT line MATCHES "^ *[UwWv] (.+)$")
    continue()
  endif()
  string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_1}")
  math(EXPR undefined "${undefined} + 1")
  if(name MATCHES "${cxx_runtime}" AND NOT name MATCHES "${c_library_cxa}")
    list(APPEND offending "${name}")
  endif()
endforeach()
if(undefined EQUAL 0)
  message(FATAL_ERROR "no undefined symbol found in ${LIBRARY}: the check would see nothing")
endif()
if(offending)
  list(REMOVE_DUPLICATES offending)
  list(JOIN offending "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} needs the C++ runtime:\n  ${shown}")
endif()

if(NOT LIBRARY MATCHES "\\.a$")
  execute_process(COMMAND readelf -d ${LIBRARY}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${dynamic}")
  set(needed "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^.*\\[(.+)\\]$" "\\1" name "${entry}")
    list(APPEND needed "${name}")
    if(NOT name MATCHES "^(libc\\.so\\.[0-9]+|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+|lib(a|ub|l)san\\.so\\.[0-9]+)$")
      message(SEND_ERROR "${LIBRARY} needs ${name}: only the C library and the loader are allowed")
    endif()
  endforeach()
  if(NOT "libc.so.6" IN_LIST needed)
    message(FATAL_ERROR "no NEEDED entry for the C library in ${LIBRARY}: readelf output not understood")
  endif()
  message(STATUS "${LIBRARY}: needs ${needed}")
endif()
message(STATUS "${LIBRARY}: ${undefined} undefined symbols, none from the C++ runtime")
