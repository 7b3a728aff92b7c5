include(CMakePackageConfigHelpers)

install(TARGETS talmoro EXPORT talmoroTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/library/include/talmoro
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(talmoro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/talmoro)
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
# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH TALMORO_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/talmoro.pc.in ${PROJECT_BINARY_DIR}/talmoro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/talmoro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
