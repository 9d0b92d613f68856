# The programs: zopiru-server, and zopiru-server-testing, the same with a clock read from a file
# (--clock-file), for the tests only. They need every part: the protocol, the store and the
# network side. They tell systemd when they serve (the package's service is Type=notify) through
# libsystemd's sd_notify, which does nothing when systemd did not start them: only the programs
# link it, none of the parts.
if(TARGET zopiru_server_app AND TARGET zopiru_server_store AND TARGET zopiru_server_net)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZOPIRU_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  foreach(program zopiru-server zopiru-server-testing)
    add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(${program} PRIVATE zopiru_server_app zopiru_server_store
                          zopiru_server_net PkgConfig::ZOPIRU_LIBSYSTEMD)
    zopiru_warnings(${program})
  endforeach()
  target_compile_definitions(zopiru-server-testing PRIVATE ZOPIRU_SERVER_TESTING=1)
endif()
