# The server's Debian package, zopiru-server, the component "server" of packaging/: the program
# in /usr/bin, its systemd service, its configuration in /etc/zopiru-server (a conffile: an
# upgrade keeps the administrator's changes), its manual page. No maintainer script: the service
# runs as a user that systemd makes at each start (DynamicUser), so there is no account to
# create or remove, and it is left for the administrator to enable once the configuration is
# written.

install(TARGETS zopiru-server DESTINATION bin COMPONENT server)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/server/zopiru-server.service
        DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/server/server.conf DESTINATION /etc/zopiru-server
        COMPONENT server)

set(ZOPIRU_CHANGELOG_PACKAGE zopiru-server)
zopiru_package_doc(changelog.in server/changelog)
zopiru_package_doc(server/zopiru-server.8.in server/zopiru-server.8)
install(FILES copyright ${CMAKE_CURRENT_BINARY_DIR}/server/changelog.gz
        DESTINATION share/doc/zopiru-server COMPONENT server)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/server/zopiru-server.8.gz DESTINATION share/man/man8
        COMPONENT server)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zopiru-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_DESCRIPTION [=[serveur de messagerie Zopiru
Le serveur des programmes Zopiru : comptes, contacts, paquets de clés,
présence et statuts, et le relais des messages chiffrés de bout en bout,
qu'il garde pour un destinataire absent sans pouvoir les lire. HTTPS et
WSS, une base SQLite, un service systemd dans un bac à sable.]=])
# Its libraries only (dpkg-shlibdeps): systemd runs it when there, but it runs without.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/server/conffiles)
