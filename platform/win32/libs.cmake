# Libraries the stand-in itself calls: SQLite holds the registry hives.
find_package(SQLite3 REQUIRED)
target_link_libraries(win32 PUBLIC SQLite::SQLite3)
