# The store's back ends: SQLite through base's wrapper, written by a thread of its own.
target_link_libraries(zopiru_server_store PUBLIC zopiru::sqlite PRIVATE Threads::Threads)
