# Installs the build into a scratch prefix, builds the library of the other
# kind (static or shared) from the same sources with the same compilers and
# flags into a second prefix, then links C programs against both: a C-only
# CMake project through find_package and a plain compiler call through
# pkg-config. Each program must link with the C compiler alone and run.
# The flags of the build are used throughout: a sanitizer build's library
# needs its runtime.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
endfunction()

# The dynamic entries of an executable, to tell which library it linked.
function(needed_libraries executable out_var)
  execute_process(COMMAND readelf -d ${executable} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${executable}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${dynamic}")
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

function(expect_linked executable kind)
  needed_libraries(${executable} needed)
  if(kind STREQUAL "shared" AND NOT needed MATCHES "libtalmoro\\.so")
    message(FATAL_ERROR "${executable} should need libtalmoro.so: ${needed}")
  elseif(kind STREQUAL "static" AND needed MATCHES "libtalmoro")
    message(FATAL_ERROR "${executable} should hold the static library: ${needed}")
  endif()
  if(needed MATCHES "libstdc\\+\\+")
    message(FATAL_ERROR "${executable} needs the C++ runtime: ${needed}")
  endif()
endfunction()

set(common_cache
  -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${C_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")

if(SHARED)
  set(this_kind shared)
  set(other_kind static)
  set(other_shared OFF)
else()
  set(this_kind static)
  set(other_kind shared)
  set(other_shared ON)
endif()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/${this_kind})

# The other kind without tests, examples or docs: its libraries (the core
# and the optional parts found here), since the install takes them all.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-${other_kind} ${common_cache}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINK_FLAGS}"
    -DBUILD_SHARED_LIBS=${other_shared}
    -DTALMORO_WERROR=${WERROR}
    -DTALMORO_BUILD_TESTS=OFF -DTALMORO_BUILD_EXAMPLE=OFF
    -DTALMORO_BUILD_BENCH=OFF -DTALMORO_BUILD_FUZZ=OFF -DTALMORO_BUILD_DOCS=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build-${other_kind} --parallel 4)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/build-${other_kind} --prefix ${WORK_DIR}/${other_kind})

foreach(kind IN ITEMS static shared)
  set(prefix ${WORK_DIR}/${kind})
  file(GLOB_RECURSE libraries ${prefix}/*/libtalmoro.a ${prefix}/*/libtalmoro.so)
  list(LENGTH libraries found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "expected one ${kind} library in ${prefix}, found: ${libraries}")
  endif()
  if(kind STREQUAL other_kind)
    # The build's own library has a test of its own.
    run(${CMAKE_COMMAND} -DLIBRARY=${libraries} -P ${CMAKE_CURRENT_LIST_DIR}/check_runtime.cmake)
  endif()

  # A C-only project: the package must not ask for a C++ compiler or
  # linker. CMake's build rpath finds the shared library.
  set(consumer ${WORK_DIR}/cmake-consumer-${kind})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer} ${common_cache} -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${consumer})
  expect_linked(${consumer}/consumer ${kind})
  run(${consumer}/consumer)

  # A plain compiler call with pkg-config, as the README shows it: the
  # shared library found through an rpath to pkg-config's libdir.
  file(GLOB_RECURSE pc_files ${prefix}/*/pkgconfig/talmoro.pc)
  get_filename_component(pc_dir "${pc_files}" DIRECTORY)
  set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config)
  if(kind STREQUAL "static")
    set(query --cflags --libs --static talmoro)
  else()
    set(query --cflags --libs talmoro)
  endif()
  execute_process(COMMAND ${pkg_config} ${query}
    OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  execute_process(COMMAND ${pkg_config} --variable=libdir talmoro
    OUTPUT_VARIABLE pc_libdir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE libdir_result)
  if(NOT result EQUAL 0 OR NOT libdir_result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know talmoro in ${pc_dir}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(build_flags UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
  set(program ${WORK_DIR}/pkgconfig-consumer-${kind})
  run(${C_COMPILER} ${build_flags} ${CONSUMER_DIR}/main.c ${pc_flags} -Wl,-rpath,${pc_libdir} -o ${program})
  expect_linked(${program} ${kind})
  run(${program})
endforeach()
message(STATUS "C consumers linked and ran against a static and a shared install")
