# The lock files shared between processes.
tavrel_add_test(file_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileLockTest.cpp)
