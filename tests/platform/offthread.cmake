# Blocking work run on a worker and awaited.
tavrel_add_test(off_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/OffThreadTest.cpp)
