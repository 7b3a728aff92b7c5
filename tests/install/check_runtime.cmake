# The library must link from C: nothing of the C++ runtime may be left for
# the linker to find, and a shared library may depend on the C library and
# the dynamic loader only (a sanitizer build adds its own runtimes); a
# Windows DLL on Windows' own DLLs only: the kernel, the C runtime and
# Windows Sockets, none of the compiler's (libstdc++, libgcc_s,
# libwinpthread).
# Usage: cmake -DLIBRARY=<libtalmoro.a, .so or .dll> -P check_runtime.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "no library at '${LIBRARY}'")
endif()

if(LIBRARY MATCHES "\\.dll$")
  execute_process(COMMAND objdump -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" entries "${listing}")
  set(needed "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^DLL Name: " "" name "${entry}")
    list(APPEND needed "${name}")
    string(TOLOWER "${name}" lower)
    if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|ws2_32|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
      message(SEND_ERROR "${LIBRARY} needs ${name}: only Windows' own DLLs are allowed")
    endif()
  endforeach()
  if(NOT "WS2_32.dll" IN_LIST needed)
    message(FATAL_ERROR "no import of WS2_32.dll in ${LIBRARY}: objdump output not understood")
  endif()
  message(STATUS "${LIBRARY}: needs ${needed}")
  return()
endif()

# What a tool, given these options, prints about the library; its
# failure ends the check.
function(tool_output out_var tool)
  execute_process(COMMAND ${tool} ${ARGN} ${LIBRARY}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${tool} failed on ${LIBRARY}: ${errors}")
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# The symbol names (mangled, without versions) that nm lists with these options.
function(symbol_names out_var)
  tool_output(listing nm ${ARGN})
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f ]* [A-Za-z] ([^ @]+)(@.*)?$")
      set(name "${CMAKE_MATCH_1}")
      # 32-bit Windows objects put an underscore before every name.
      if(underscored AND name MATCHES "^_(.+)$")
        set(name "${CMAKE_MATCH_1}")
      endif()
      list(APPEND names "${name}")
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND objdump -f ${LIBRARY} OUTPUT_VARIABLE format_listing ERROR_QUIET)
set(underscored OFF)
if(format_listing MATCHES "file format pe-i386")
  set(underscored ON)
endif()

if(LIBRARY MATCHES "\\.a$")
  # An archive member's undefined symbol may be defined by another member.
  symbol_names(undefined -u)
  symbol_names(defined --defined-only)
  if(defined)
    list(REMOVE_ITEM undefined ${defined})
  endif()
else()
  symbol_names(undefined -D -u)
endif()
if(NOT undefined)
  message(FATAL_ERROR "no undefined symbol found in ${LIBRARY}: the check would see nothing")
endif()

# Mangled names of the C++ runtime: std and its extensions, the ABI
# library, operator new and delete, exception handling. __cxa_atexit,
# __cxa_finalize and __cxa_thread_atexit_impl are the C library's own.
set(cxx_runtime "^(_ZN?K?St|_ZN?K?9__gnu_cxx|_ZN?K?10__cxxabiv1|_ZT[ISV]N?(St|9__gnu_cxx|10__cxxabiv1)|_Zn[wa]|_Zd[la]|__cxa_|__gxx_|_Unwind_)")
set(c_library_cxa "^__cxa_(atexit|finalize|thread_atexit_impl)$")
set(offending "")
foreach(name IN LISTS undefined)
  if(name MATCHES "${cxx_runtime}" AND NOT name MATCHES "${c_library_cxa}")
    list(APPEND offending "${name}")
  endif()
endforeach()
if(offending)
  list(REMOVE_DUPLICATES offending)
  list(JOIN offending "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} needs the C++ runtime:\n  ${shown}")
endif()
list(LENGTH undefined undefined_count)

if(NOT LIBRARY MATCHES "\\.a$")
  tool_output(dynamic readelf -d)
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
message(STATUS "${LIBRARY}: ${undefined_count} undefined symbols, none from the C++ runtime")
