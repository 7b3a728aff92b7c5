include(CMakePackageConfigHelpers)

install(TARGETS talmoro EXPORT talmoroTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/library/include/talmoro
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(talmoro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/talmoro)
# An optional shared library finds the core beside it, wherever the
# install lies: a program's own runpath does not reach its libraries'
# dependencies.
if(BUILD_SHARED_LIBS AND NOT WIN32)
  foreach(part tls libuv libevent)
    if(TARGET talmoro_${part})
      set_target_properties(talmoro_${part} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endforeach()
endif()
install(EXPORT talmoroTargets NAMESPACE talmoro:: DESTINATION ${talmoro_cmake_dir})
# The adapters built, each in an export set of its own that the package
# config loads when it is there.
foreach(adapter libuv libevent)
  if(TARGET talmoro_${adapter})
    install(TARGETS talmoro_${adapter} EXPORT talmoro_${adapter}Targets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(EXPORT talmoro_${adapter}Targets NAMESPACE talmoro:: DESTINATION ${talmoro_cmake_dir})
  else()
    install(CODE "file(REMOVE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/talmoro/adapters/${adapter}.h\")")
  endif()
endforeach()
# The Asio adapter, header-only: its target, or its headers dropped.
if(TARGET talmoro_asio)
  install(TARGETS talmoro_asio EXPORT talmoro_asioTargets)
  install(EXPORT talmoro_asioTargets NAMESPACE talmoro:: DESTINATION ${talmoro_cmake_dir})
else()
  install(CODE "file(REMOVE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/talmoro/asio.hpp\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/talmoro/cpp/asio_link.hpp\")")
endif()
# TLS, when OpenSSL 3 was found: an export set of its own as well.
if(TARGET talmoro_tls)
  install(TARGETS talmoro_tls EXPORT talmoro_tlsTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT talmoro_tlsTargets NAMESPACE talmoro:: DESTINATION ${talmoro_cmake_dir})
else()
  install(CODE "file(REMOVE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/talmoro/tls.h\")")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/talmoroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/talmoroConfig.cmake
  INSTALL_DESTINATION ${talmoro_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/talmoroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/talmoroConfig.cmake
  ${PROJECT_BINARY_DIR}/talmoroConfigVersion.cmake
  DESTINATION ${talmoro_cmake_dir})

# pkg-config files, one per library installed. They are written when the
# install runs, with the prefix it installs to (cmake --install --prefix
# included): clean absolute paths, which a program's rpath may copy.
if(BUILD_SHARED_LIBS)
  set(TALMORO_PC_CFLAGS "-DTALMORO_SHARED")
else()
  set(TALMORO_PC_CFLAGS "")
endif()
# On Windows the library and the programs using it call Windows Sockets.
if(WIN32)
  set(TALMORO_PC_SYSTEM_LIBS " -lws2_32")
else()
  set(TALMORO_PC_SYSTEM_LIBS "")
endif()
# Kept for the install step: the prefix is the one thing filled in there.
set(TALMORO_PC_PREFIX "@TALMORO_PC_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TALMORO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TALMORO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(talmoro_pc_names talmoro)
configure_file(${PROJECT_SOURCE_DIR}/cmake/talmoro.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/talmoro.pc.in @ONLY)
# An optional part: its library over the core. A part whose header
# includes its loop library's header needs that library's flags in every
# build (Requires); TLS hides OpenSSL behind its own calls, so a shared
# link needs nothing more and a static one takes it with --static.
set(talmoro_part_tls "TLS for talmoro contexts, on OpenSSL 3||libssl")
set(talmoro_part_libuv "talmoro's asynchronous contexts on a libuv loop|libuv|")
set(talmoro_part_libevent "talmoro's asynchronous contexts on a libevent base|libevent|")
foreach(part tls libuv libevent)
  if(TARGET talmoro_${part})
    string(REPLACE "|" ";" fields "${talmoro_part_${part}}|")
    list(GET fields 0 TALMORO_PART_DESCRIPTION)
    list(GET fields 1 TALMORO_PART_REQUIRES)
    list(GET fields 2 TALMORO_PART_REQUIRES_PRIVATE)
    if(TALMORO_PART_REQUIRES)
      string(PREPEND TALMORO_PART_REQUIRES ", ")
    endif()
    set(TALMORO_PART ${part})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/talmoro-part.pc.in
      ${PROJECT_BINARY_DIR}/pkgconfig/talmoro-${part}.pc.in @ONLY)
    list(APPEND talmoro_pc_names talmoro-${part})
  endif()
endforeach()
foreach(name IN LISTS talmoro_pc_names)
  install(CODE "
    set(TALMORO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.in\"
      \"${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
