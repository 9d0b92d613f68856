# Run by CPack on its staging copy, after installing and stripping: marks the programs that the
# client's package carries as installed copies of kind "deb", so that their updates ask for the
# package and hand it to the system's installer. A plain `cmake --install` leaves them unmarked.
# Beside the server, each component is staged in a folder of its own, named after it.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(CPACK_COMPONENTS_ALL)
  string(APPEND root "/client")
endif()
foreach(exe bin/zopiru lib/zopiru/zopiru-updates)
  set(file "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/${exe}")
  execute_process(
    COMMAND sed -i "s/ZOPIRU_INSTALLER_KIND=none/ZOPIRU_INSTALLER_KIND=deb /" "${file}"
    RESULT_VARIABLE failed)
  file(STRINGS "${file}" marks REGEX "ZOPIRU_INSTALLER_KIND=")
  if(failed OR NOT marks STREQUAL "ZOPIRU_INSTALLER_KIND=deb ")
    message(FATAL_ERROR "${file}: the installer mark reads '${marks}', not 'deb '")
  endif()
endforeach()
