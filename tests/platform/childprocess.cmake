tavrel_add_test(platform_child_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChildProcessTest.cpp TIMEOUT 120)
