# The programs: zopiru-server, and zopiru-server-testing, the same with a clock read from a file
# (--clock-file), for the tests only. They need every part: the protocol, the store and the
# network side.
if(TARGET zopiru_server_app AND TARGET zopiru_server_store AND TARGET zopiru_server_net)
  foreach(program zopiru-server zopiru-server-testing)
    add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(${program} PRIVATE zopiru_server_app zopiru_server_store
                          zopiru_server_net)
    zopiru_warnings(${program})
  endforeach()
  target_compile_definitions(zopiru-server-testing PRIVATE ZOPIRU_SERVER_TESTING=1)
endif()
