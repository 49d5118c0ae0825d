# Per-thread heaps prepared for bulk allocation.
tavrel_add_test(thread_heaps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadHeapsTest.cpp)
