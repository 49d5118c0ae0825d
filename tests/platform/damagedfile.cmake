# Damaged files kept aside beside themselves.
tavrel_add_test(damaged_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DamagedFileTest.cpp)
