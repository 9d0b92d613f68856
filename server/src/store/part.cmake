# The store's back ends: SQLite through base's wrapper, written by a thread of its own; and
# PostgreSQL through libpq (Debian's libpq-dev).
find_package(PostgreSQL REQUIRED)
target_link_libraries(zopiru_server_store PUBLIC zopiru::sqlite
                      PRIVATE PostgreSQL::PostgreSQL Threads::Threads)
