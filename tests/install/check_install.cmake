# Installs the build into a scratch prefix, builds the library of the other
# kind (static or shared) from the same sources with the same compilers and
# flags into a second prefix, then links C programs against both: a C-only
# CMake project through find_package and a plain compiler call through
# pkg-config. Each program must link with the C compiler alone and run.
# The flags of the build are used throughout: a sanitizer build's library
# needs its runtime. A Windows build (WINDOWS) uses its toolchain file for
# every build, runs the programs through its EMULATOR (Wine; | between its
# words), and finds the DLL through WINEPATH; its programs must need
# Windows' own DLLs only, beside talmoro's. Every optional library in PARTS
# (| between them) gets a pkg-config consumer of its own as well, and
# every pkg-config file must name clean paths.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" parts "${PARTS}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
endfunction()

# The dynamic entries of an executable (the DLLs it imports from, on
# Windows), to tell which library it linked.
function(needed_libraries executable out_var)
  if(WINDOWS)
    execute_process(COMMAND objdump -p ${executable} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
    set(pattern "DLL Name: [^\n]+")
  else()
    execute_process(COMMAND readelf -d ${executable} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
    set(pattern "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]")
  endif()
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot read the dynamic entries of ${executable}")
  endif()
  string(REGEX MATCHALL "${pattern}" entries "${dynamic}")
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

# `library` is the one the program calls (talmoro, or an optional part's).
function(expect_linked executable kind)
  set(library talmoro)
  if(ARGC GREATER 2)
    set(library ${ARGV2})
  endif()
  needed_libraries(${executable} needed)
  if(WINDOWS)
    set(shared_name "lib${library}\\.dll")
  else()
    set(shared_name "lib${library}\\.so")
  endif()
  if(kind STREQUAL "shared" AND NOT needed MATCHES "${shared_name}")
    message(FATAL_ERROR "${executable} should need ${shared_name}: ${needed}")
  elseif(kind STREQUAL "static" AND needed MATCHES "libtalmoro")
    message(FATAL_ERROR "${executable} should hold the static library: ${needed}")
  endif()
  if(needed MATCHES "libstdc\\+\\+|libgcc_s|libwinpthread")
    message(FATAL_ERROR "${executable} needs a runtime of the compiler: ${needed}")
  endif()
  message(STATUS "${executable}: ${needed}")
endfunction()

# Runs a consumer: through the emulator, with the install's DLL directory
# on Wine's search path, for a Windows build.
function(run_program program prefix)
  if(WINDOWS)
    string(REPLACE "/" "\\" dll_dir "Z:${prefix}/${BIN_DIR}")
    run(${CMAKE_COMMAND} -E env "WINEPATH=${dll_dir}" ${emulator} ${program})
  else()
    run(${program})
  endif()
endfunction()

set(common_cache
  -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${C_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
if(TOOLCHAIN_FILE)
  list(APPEND common_cache -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
if(emulator)
  string(REPLACE "|" "\\;" escaped "${EMULATOR}")
  list(APPEND common_cache "-DCMAKE_CROSSCOMPILING_EMULATOR=${escaped}")
endif()
if(WINDOWS)
  set(program_suffix .exe)
else()
  set(program_suffix "")
endif()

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
  file(GLOB_RECURSE libraries ${prefix}/*/libtalmoro.a ${prefix}/*/libtalmoro.so ${prefix}/*/libtalmoro.dll)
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
  expect_linked(${consumer}/consumer${program_suffix} ${kind})
  run_program(${consumer}/consumer${program_suffix} ${prefix})

  # A plain compiler call with pkg-config, as the README shows it: the
  # shared library found through an rpath to pkg-config's libdir, which
  # must be a clean path (it ends up in the program).
  file(GLOB_RECURSE pc_files ${prefix}/*/pkgconfig/talmoro.pc)
  get_filename_component(pc_dir "${pc_files}" DIRECTORY)
  set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config)
  execute_process(COMMAND ${pkg_config} --variable=libdir talmoro
    OUTPUT_VARIABLE pc_libdir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE libdir_result)
  get_filename_component(expected_libdir "${pc_dir}" DIRECTORY)
  if(NOT libdir_result EQUAL 0 OR NOT pc_libdir STREQUAL expected_libdir)
    message(FATAL_ERROR "talmoro.pc's libdir is '${pc_libdir}', not the clean ${expected_libdir}")
  endif()
  separate_arguments(build_flags UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")

  # The core from main.c and from the plain C example (built only: it
  # needs a server), each optional library from a program of its own.
  set(consumers "talmoro|talmoro|${CONSUMER_DIR}/main.c|run" "talmoro|talmoro|${SOURCE_DIR}/example/hello.c|build")
  foreach(part IN LISTS parts)
    list(APPEND consumers "talmoro-${part}|talmoro_${part}|${CONSUMER_DIR}/parts/${part}.c|run")
  endforeach()
  foreach(consumer_entry IN LISTS consumers)
    string(REPLACE "|" ";" consumer_entry "${consumer_entry}")
    list(GET consumer_entry 0 package)
    list(GET consumer_entry 1 library)
    list(GET consumer_entry 2 source)
    list(GET consumer_entry 3 what)
    get_filename_component(name "${source}" NAME_WE)
    # A static link takes the libraries underneath with --static.
    if(kind STREQUAL "static")
      set(query --cflags --libs --static ${package})
    else()
      set(query --cflags --libs ${package})
    endif()
    execute_process(COMMAND ${pkg_config} ${query}
      OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "pkg-config does not know ${package} in ${pc_dir}")
    endif()
    if(pc_flags MATCHES "/\\.\\./|//")
      message(FATAL_ERROR "${package}.pc gives paths that are not clean: ${pc_flags}")
    endif()
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    set(program ${WORK_DIR}/pkgconfig-${package}-${name}-${kind}${program_suffix})
    if(WINDOWS)
      # No rpath: Windows looks for the DLL beside the program and on its path.
      run(${C_COMPILER} ${build_flags} ${source} ${pc_flags} -o ${program})
    else()
      run(${C_COMPILER} ${build_flags} ${source} ${pc_flags} -Wl,-rpath,${pc_libdir} -o ${program})
    endif()
    expect_linked(${program} ${kind} ${library})
    if(what STREQUAL "run")
      run_program(${program} ${prefix})
    endif()
  endforeach()
endforeach()
message(STATUS "C consumers linked and ran against a static and a shared install")
