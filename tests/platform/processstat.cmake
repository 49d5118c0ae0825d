tavrel_add_test(platform_process_stat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessStatTest.cpp)
